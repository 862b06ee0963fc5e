// A test peer: plays the companion, or one of the misbehaving peers the daemon must
// refuse. Built as a program of its own because the daemon checks which executable
// its peer runs.
int main() { return 0; }
