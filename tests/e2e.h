// What every end-to-end test shares: the tool under test (ISP51_E2E_TOOL may
// name another build of it, words split at blanks, so an emulator can go
// first; ISP51_E2E_LINK its link), what a run prints, and the fixture that
// runs the tool against the loader simulator.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace e2e {

namespace fs = std::filesystem;
using harness::RunResult;
using harness::Sim;
using harness::bytes;

inline std::vector<std::string> tool_command()
{
    const char* env = std::getenv("ISP51_E2E_TOOL");
    std::vector<std::string> words;
    std::istringstream in(env && *env ? env : ISP51_E2E_TOOL_PATH);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

inline std::string link_path()
{
    const char* env = std::getenv("ISP51_E2E_LINK");
    return env && *env ? env : ISP51_SIM_LINK;
}

inline std::string full_wire(const std::string& image)
{
    return harness::session_wire(image);
}

// What the tool sends up to and including the version request: preamble,
// exchanges 0 to 5.
inline std::string wire_to_version()
{
    return full_wire("").substr(0, 13);
}

inline std::string step1(const std::string& path, int size)
{
    char line[512];
    std::snprintf(line, sizeof line, "(1) Load F/W [%s], size [%05d] Bytes \t[ OK ]\n", path.c_str(), size);
    return line;
}

inline const std::string step2 = "(2) Checking 8051 loader \t\t\t";

inline int blocks_of(int size)
{
    return (size + 127) / 128;
}

// The progress field and the closing lines of a programmed image.
inline std::string programmed_stderr(int size)
{
    return harness::progress(size, blocks_of(size)) + " \b\b\b\b\b\b[ OK ]\n(4) Done.\n";
}

inline std::string pattern(size_t size, unsigned seed = 1)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

struct Session {
    RunResult tool;
    int sim_status = -1;
    std::string wire, image, sim_err;
};

class E2E : public ::testing::Test {
protected:
    std::string dir = harness::temp_dir();

    std::string image_file(const std::string& content, const std::string& name = "image.bin")
    {
        const std::string path = dir + "/" + name;
        harness::write_file(path, content);
        return path;
    }
    RunResult tool(const std::vector<std::string>& args, double timeout_s = 60)
    {
        std::vector<std::string> argv = tool_command();
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, timeout_s);
    }
    // The tool started by a bash script, which finds its command in "$@".
    RunResult tool_in_shell(const std::string& script, const std::vector<std::string>& args, double timeout_s = 60)
    {
        std::vector<std::string> argv{"/bin/bash", "-c", script, "bash"};
        for (const std::string& w : tool_command())
            argv.push_back(w);
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, timeout_s);
    }
    // The tool with a library preloaded that makes one of its calls fail;
    // env adds the library's own settings. Only the host's own build takes
    // a preload, not one under an emulator.
    RunResult tool_preloaded(const char* library, const std::vector<std::string>& env, const std::string& image)
    {
        std::vector<std::string> argv{"/usr/bin/env", std::string("LD_PRELOAD=") + library,
                                      "ASAN_OPTIONS=verify_asan_link_order=0"};
        argv.insert(argv.end(), env.begin(), env.end());
        for (const std::string& w : tool_command())
            argv.push_back(w);
        argv.push_back(image);
        return harness::run(argv);
    }
    Session session(const std::vector<std::string>& args, const std::vector<std::string>& sim_options,
                    double grace_s = 2.0)
    {
        Sim sim(link_path(), sim_options);
        Session s;
        s.tool = tool(args);
        s.sim_status = sim.finish(grace_s);
        s.wire = sim.wire();
        s.image = sim.image();
        s.sim_err = sim.err();
        return s;
    }
};

}  // namespace e2e
