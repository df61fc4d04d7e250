// The sidecar benchmark: the peak memory of the JSON reader and writer on a
// large sidecar, against the size of its text. Each measurement runs in a
// process of its own (this program, started again with "measure"), which
// makes its text in memory, does one step and prints its own peak resident
// memory; the driver prints one figure a line.
//
//   bench_json [--mib N]                 the driver: every step on every shape,
//                                        N MiB of text (30), the reformat at 5
//   bench_json measure STEP SHAPE MIB    one measurement
//
// Steps: check (the preparation's test that the sidecar is JSON), reformat
// (the saved tag written out in the sidecar's layout), tree (reading into
// and writing from the editable tree that the plug-in simulator uses).
// Shapes: recipe (objects with named members, numbers and strings, as the
// plug-ins write them), numbers (one flat array of small integers, the
// densest text there is), strings (an array of long strings, such as masks
// kept as text).
#include "platform/platform.h"
#include "workflow/json.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace quenwick;
namespace json = workflow::json;

long peak_kib() {
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

std::string make_text(const std::string& shape, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 4096);  // no doubling: the text alone is what the base figure holds
    if (shape == "numbers") {
        out += '[';
        for (unsigned i = 0; out.size() < bytes; ++i) out += std::to_string(i % 10) + ",";
        out += "0]";
    } else if (shape == "strings") {
        out += '[';
        while (out.size() < bytes) out += "\"" + std::string(4000, 'A') + "\",";
        out += "\"\"]";
    } else if (shape == "recipe") {
        out += "{\"plugin\": \"Tinta Prismo\", \"edits\": 3, \"layers\": [";
        for (unsigned i = 0; out.size() < bytes; ++i) {
            out += "{\"name\": \"layer " + std::to_string(i) +
                   "\", \"opacity\": 0.75, \"blend\": \"normal\", \"visible\": true, \"curve\": [0, 12, 64, 128, "
                   "192, 255], \"warmth\": -0.125, \"mask\": null},\n";
        }
        out += "{}]}";
    } else {
        throw std::runtime_error("unknown shape " + shape);
    }
    return out;
}

int measure(const std::string& step, const std::string& shape, std::size_t mib) {
    const std::string text = make_text(shape, mib << 20);
    const long base = peak_kib();
    std::size_t out_size = 0;
    if (step == "check") {
        json::check(text);
    } else if (step == "reformat") {
        out_size = json::reformat(text).size();
    } else if (step == "tree") {
        out_size = json::write(json::parse(text)).size();
    } else {
        throw std::runtime_error("unknown step " + step);
    }
    std::printf("text_bytes=%zu out_bytes=%zu base_kib=%ld peak_kib=%ld\n", text.size(), out_size, base, peak_kib());
    return 0;
}

// Each step at `mib`, except the reformat, whose result must stay within
// the sidecar limit: at `reformat_mib` (every shape's result fits there),
// with the tree at that size beside it.
int drive(const std::string& self, std::size_t mib, std::size_t reformat_mib) {
    std::printf("sidecar_text_mib=%zu\nreformat_text_mib=%zu\n", mib, reformat_mib);
    for (const char* shape : {"recipe", "numbers", "strings"}) {
        const struct {
            const char* step;
            std::size_t mib;
        } runs[] = {{"check", mib}, {"tree", mib}, {"reformat", reformat_mib}, {"tree", reformat_mib}};
        for (const auto& r : runs) {
            const platform::CapturedRun run = platform::run_captured(
                {self, "measure", r.step, shape, std::to_string(r.mib)}, std::chrono::minutes(10));
            std::size_t text = 0, out = 0;
            long base = 0, peak = 0;
            const std::string name = std::string("json_") + r.step + "_" + shape + "_" + std::to_string(r.mib) + "mib";
            if (run.exit_code != 0 ||
                std::sscanf(run.out.c_str(), "text_bytes=%zu out_bytes=%zu base_kib=%ld peak_kib=%ld", &text, &out,
                            &base, &peak) != 4) {
                std::printf("%s=failed (%s)\n", name.c_str(), run.err.c_str());
                continue;
            }
            std::printf("%s_peak_rss_mib=%.1f\n", name.c_str(), peak / 1024.0);
            // Above the text itself, which the caller holds anyway.
            std::printf("%s_memory_per_text_byte=%.2f\n", name.c_str(),
                        static_cast<double>(peak - base) * 1024.0 / static_cast<double>(text));
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv, argv + argc);
        if (args.size() == 5 && args[1] == "measure") return measure(args[2], args[3], std::stoul(args[4]));
        std::size_t mib = 30;
        if (args.size() == 3 && args[1] == "--mib") mib = std::stoul(args[2]);
        else if (args.size() != 1) {
            std::fputs("usage: bench_json [--mib N] | bench_json measure STEP SHAPE MIB\n", stderr);
            return 2;
        }
        return drive(platform::executable_path(), mib, 5);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_json: %s\n", e.what());
        return 1;
    }
}
