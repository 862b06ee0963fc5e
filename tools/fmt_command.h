#pragma once

#include <CLI/CLI.hpp>

// Adds "fmt": the string and data utilities, run locally. Each of its subcommands
// prints its result from its callback and ends the parse, so main() never sends a
// request for it.
void add_fmt_subcommand(CLI::App& app);
