// quillmoorctl: talks to quillmoor-helperd, one subcommand per command code.

#include "protocol/records.h"
#include "quillmoor_client.h"
#include "fmt_command.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

using namespace quillmoor;
using namespace quillmoor::client;
using nlohmann::json;

namespace {

// The socket path starts as default_socket_path() and --socket overrides it. --json switches
// output from the table form to one JSON line.
struct Options {
    std::string socket = default_socket_path();
    bool json = false;
};

// Every reply alternative other than EmptyReply carries size, magic and result. Type-specific
// fields are added only for the types that have them.
json reply_to_json(const Reply& reply)
{
    return std::visit(
        [](auto const& r) -> json {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, EmptyReply>) {
                return json { { "reply", "empty" } };
            } else {
                json out { { "size", r.size }, { "magic", r.magic }, { "result", r.result } };
                if constexpr (std::is_same_v<T, TaskPortReply>)
                    out["task_port"] = r.task_port;
                if constexpr (std::is_same_v<T, SizeReply>)
                    out["byte_count"] = r.byte_count;
                if constexpr (std::is_same_v<T, PortSurveyReply>) {
                    out["count"] = r.count;
                    out["data_size"] = r.data_size;
                    out["entries"] = json::array();
                    for (auto const& e : r.entries)
                        out["entries"].push_back({ { "pid", e.pid }, { "port", e.port }, { "state", e.state } });
                }
                return out;
            }
        },
        reply);
}

// Gives one line per reply, except for the port survey, which prints a table followed by a count.
void print_reply(const Reply& reply)
{
    std::visit(
        [](auto const& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, EmptyReply>) {
                std::printf("empty reply (the daemon has no handler for this command)\n");
            } else if constexpr (std::is_same_v<T, PortSurveyReply>) {
                std::printf("%-8s %-6s %s\n", "PID", "PORT", "STATE");
                for (auto const& e : r.entries)
                    std::printf("%-8d %-6d %s\n", e.pid, e.port, e.state ? "LISTEN" : "other");
                // Plural ending chosen from the count: 1 gives "1 entry", while 0 or 3 give
                // "entries".
                std::printf("%d entr%s\n", r.count, r.count == 1 ? "y" : "ies");
            } else if constexpr (std::is_same_v<T, SizeReply>) {
                std::printf("%llu bytes\n", static_cast<unsigned long long>(r.byte_count));
            } else if constexpr (std::is_same_v<T, TaskPortReply>) {
                std::printf("result %d, task port %u\n", r.result, r.task_port);
            } else {
                std::printf("result %d\n", r.result);
            }
        },
        reply);
}

// Sends one request and prints its reply. Returns the process exit status.
int run(const Options& options, const Result<Bytes>& request)
{
    // Status 2 marks a request that could not be built from the arguments, while 1 marks a failure
    // to open, send or parse.
    if (!request) {
        std::fprintf(stderr, "quillmoorctl: %s\n", request.error().c_str());
        return 2;
    }
    auto connection = Connection::open(options.socket);
    if (!connection) {
        std::fprintf(stderr, "quillmoorctl: %s: %s\n", options.socket.c_str(), connection.error().c_str());
        return 1;
    }
    auto data = connection->send(*request);
    if (!data) {
        std::fprintf(stderr, "quillmoorctl: %s\n", data.error().c_str());
        return 1;
    }
    // The 32-bit value at bytes 4 to 7 of the request is handed to parse_reply with the reply. A
    // request shorter than 8 bytes leaves it at 0.
    int32_t magic = 0;
    if (request->size() >= 8)
        std::memcpy(&magic, request->data() + 4, sizeof magic);
    auto reply = parse_reply(*data, magic);
    if (!reply) {
        // The raw reply bytes are added as hex so an unparsable reply can still be inspected.
        std::fprintf(stderr, "quillmoorctl: %s (reply %s)\n", reply.error().c_str(), to_hex(*data).c_str());
        return 1;
    }
    if (options.json)
        std::cout << reply_to_json(*reply).dump() << "\n";
    else
        print_reply(*reply);
    return 0;
}

// Skips request building and reply parsing. The hex must decode, the bytes go out as they are, and
// the reply comes back as hex, so the path works for any record.
int run_raw(const Options& options, const std::string& hex)
{
    auto request = from_hex(hex);
    if (!request) {
        std::fprintf(stderr, "quillmoorctl: %s\n", request.error().c_str());
        return 2;
    }
    auto connection = Connection::open(options.socket);
    if (!connection) {
        std::fprintf(stderr, "quillmoorctl: %s: %s\n", options.socket.c_str(), connection.error().c_str());
        return 1;
    }
    auto data = connection->send(*request);
    if (!data) {
        std::fprintf(stderr, "quillmoorctl: %s\n", data.error().c_str());
        return 1;
    }
    std::printf("%s\n", to_hex(*data).c_str());
    return 0;
}

}

// Each subcommand's callback only records how to build its request; the request is built and sent
// after parsing. The raw and fmt subcommands take other paths.
int main(int argc, char** argv)
{
    CLI::App app { "Talks to the Quillmoor helper daemon." };
    // Exactly one subcommand is required, so exactly one callback sets build, or raw_hex, or ends
    // the parse from fmt.
    app.require_subcommand(1);
    Options options;
    app.add_option("--socket", options.socket, "the daemon's socket")->capture_default_str();
    app.add_flag("--json", options.json, "print the reply as JSON");

    std::function<Result<Bytes>()> build;
    std::optional<std::string> raw_hex;
    // Captures make by value, because the lambda and std::function passed in here are temporaries
    // that are gone once on returns.
    auto on = [&](CLI::App* sub, std::function<Result<Bytes>()> make) { sub->callback([&build, make] { build = make; }); };

    // Static so that the non-capturing builders can read them after parsing. Subcommands share
    // them because only one of them runs.
    static std::vector<std::string> paths;
    static std::string user, text, text2, arch_name = "x86_64";
    static int32_t number = 0, mode = 1;

    // remove, truncate and strip differ only in the action code sent with the path list.
    auto path_action = [&](const char* name, const char* help, int32_t action) {
        auto* sub = app.add_subcommand(name, help);
        sub->add_option("paths", paths, "paths")->required();
        on(sub, [action] { return Result<Bytes>(file_action_request(action, paths)); });
    };
    path_action("remove", "remove files and folders (no link followed)", FILE_ACTION_REMOVE);
    path_action("truncate", "cut regular files to length 0", FILE_ACTION_TRUNCATE);
    path_action("strip", "cut the non-Intel slices out of universal files", FILE_ACTION_STRIP_SLICES);

    auto* trash = app.add_subcommand("trash", "move paths to a user's Trash");
    trash->add_option("user", user, "the user whose Trash receives the items")->required();
    trash->add_option("paths", paths, "paths")->required();
    // The user name is placed before the paths as the first element of the list.
    on(trash, [] {
        std::vector<std::string> list { user };
        list.insert(list.end(), paths.begin(), paths.end());
        return Result<Bytes>(file_action_request(FILE_ACTION_TRASH, list));
    });

    auto* thin = app.add_subcommand("thin", "keep one architecture of universal files (lipo)");
    thin->add_option("--arch", arch_name, "x86_64, arm64, or a raw selector number")->capture_default_str();
    thin->add_option("paths", paths, "paths")->required();
    on(thin, [] {
        // "x86_64" maps to 1 and "arm64" to 2. Any other text goes through atoi, so "7" gives 7
        // and a non-number gives 0.
        int32_t arch = arch_name == "x86_64" ? 1 : arch_name == "arm64" ? 2 : std::atoi(arch_name.c_str());
        return Result<Bytes>(file_action_request(FILE_ACTION_THIN, paths, arch));
    });

    auto* replace = app.add_subcommand("replace", "put SOURCE in the place of DESTINATION");
    replace->add_option("--mode", mode, "1 rename over, 2 remove then copy")->capture_default_str();
    replace->add_option("source", text, "source path")->required();
    replace->add_option("destination", text2, "destination path")->required();
    // replace_file_request already returns a Result, so it is returned as it is rather than
    // wrapped.
    on(replace, [] { return replace_file_request(mode, text, text2); });

    auto* dock = app.add_subcommand("dock-hidden", "set the companion's LSUIElement flag");
    dock->add_option("hidden", number, "1 hides the Dock icon, 0 shows it")->required();
    // The 0 or 1 given on the command line is narrowed to the int8_t the request takes.
    on(dock, [] { return Result<Bytes>(dock_hidden_request(static_cast<int8_t>(number))); });

    // All of these subcommands write their one argument into the shared static text.
    auto text_command = [&](const char* name, const char* help, const char* what, int32_t code) {
        auto* sub = app.add_subcommand(name, help);
        sub->add_option(what, text, what)->required();
        on(sub, [code] { return Result<Bytes>(text_request(code, text)); });
    };
    text_command("size", "disk usage of a file or folder", "path", MCCMD_PATH_SIZE);
    text_command("login-item-remove", "remove login items with this name", "name", MCCMD_LOGIN_ITEM_REMOVE);
    text_command("pkg-forget", "forget a package receipt", "package-id", MCCMD_PKG_FORGET);
    text_command("launchd-unload", "unload the job of a property list", "plist", MCCMD_LAUNCHD_UNLOAD);
    text_command("launchd-loaded", "tell whether a job is loaded", "label", MCCMD_LAUNCHD_IS_LOADED);

    auto* kext = app.add_subcommand("kext-uninstall", "unload a kernel extension and delete its bundle");
    auto* by_id = kext->add_option("--id", text, "bundle identifier");
    auto* by_path = kext->add_option("--path", text2, "bundle path");
    // Giving both --id and --path is a parse error.
    by_id->excludes(by_path);
    on(kext, [by_id] {
        return Result<Bytes>(*by_id ? text_request(MCCMD_KEXT_UNINSTALL_BY_ID, text)
                                    : text_request(MCCMD_KEXT_UNINSTALL_BY_PATH, text2));
    });
    // Rejects the command when neither option is given. Otherwise --id, when present, selects the
    // by-id command and the path option is ignored.
    kext->callback([&build, by_id, by_path] {
        if (!*by_id && !*by_path)
            throw CLI::ValidationError("kext-uninstall", "give --id or --path");
        build = [by_id] {
            return Result<Bytes>(*by_id ? text_request(MCCMD_KEXT_UNINSTALL_BY_ID, text)
                                        : text_request(MCCMD_KEXT_UNINSTALL_BY_PATH, text2));
        };
    });

    // kill and task-port send the same pid-only request shape and differ only in the command code.
    auto pid_command = [&](const char* name, const char* help, int32_t code) {
        auto* sub = app.add_subcommand(name, help);
        sub->add_option("pid", number, "process id")->required();
        on(sub, [code] { return Result<Bytes>(pid_request(code, number)); });
    };
    pid_command("kill", "kill a process (SIGKILL)", MCCMD_KILL_PROCESS);
    pid_command("task-port", "obtain a handle on a process", MCCMD_TASK_PORT);

    auto* kill_verified = app.add_subcommand("kill-verified", "kill a process whose name or path contains NAME");
    kill_verified->add_option("pid", number, "process id")->required();
    kill_verified->add_option("name", text, "text the name or path must contain")->required();
    on(kill_verified, [] { return Result<Bytes>(kill_verified_request(number, text)); });

    auto* ports = app.add_subcommand("ports", "list the processes listening on ports");
    // The port survey needs no arguments, so only a header is sent.
    on(ports, [] { return Result<Bytes>(header_request(MCCMD_PORT_STAT)); });

    auto* toggle = app.add_subcommand("launchd-toggle", "enable and load, or disable and unload, a job");
    toggle->add_option("action", text2, "enable, disable, or a raw action number")->required();
    toggle->add_option("label", text, "job label")->required();
    toggle->add_option("plist", user, "the job's property list")->required();
    on(toggle, [] {
        // "enable" maps to 1 and "disable" to 2. Other text goes through atoi, so a non-number
        // gives 0.
        int32_t action = text2 == "enable" ? 1 : text2 == "disable" ? 2 : std::atoi(text2.c_str());
        return launchd_toggle_request(action, text, user);
    });

    auto* raw = app.add_subcommand("raw", "send a request record given as hex; print the reply as hex");
    static std::string hex;
    raw->add_option("hex", hex, "the request record")->required();
    // Recording the hex makes main send it through run_raw instead of calling build.
    raw->callback([&raw_hex] { raw_hex = hex; });

    // fmt callbacks print and throw from inside the parse, so for fmt main returns from the parse
    // macro and never reaches the daemon.
    add_fmt_subcommand(app);
    // CLI11_PARSE returns from main with the exit code of any parse error, including the Success
    // and RuntimeError thrown by fmt callbacks.
    CLI11_PARSE(app, argc, argv);
    if (raw_hex)
        return run_raw(options, *raw_hex);
    return run(options, build());
}
