// The imaging benchmark's driver. For each size it makes a host-like TIFF
// (16-bit RGB, Deflate, an embedded Adobe RGB-compatible profile, metadata
// and a thumbnail page) and times, in alternating order over several rounds,
// each step against its yardstick, every run in a child process of its own:
//   the preparation against its floor (two plain copies and the same two
//   ExifTool runs on the same file);
//   the JPEG export (without its ExifTool step) against libvips'
//   icc_transform to sRGB with the same quality and chroma subsampling.
// Then, once each, the export's memory on the first size's page stored as
// one Deflate strip (made with tiffcp), the preparation and the export on
// that page and on a 4000 x 3000 page each stored as one LZW strip, and on
// files that expand far beyond
// their size: a bilevel page in one strip, a page of 1200 planes each in one
// Deflate strip, and small files that claim a large page they do not hold
// (which the export must refuse).
// The peak resident memory comes from the children themselves (their own
// process) and from wait4 (the child with everything it waited for). One
// figure a line, the four summary figures last.
#include "platform/platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace quenwick;

struct Measure {
    double seconds = 0;
    double self_mib = 0;  // the child's own peak, as it reports it (0 when it does not)
    double tree_mib = 0;  // the child's peak or that of a descendant it waited for
};

// Runs argv with the output captured; raises when it does not exit with 0.
Measure run(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("'" + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + "' failed: " + out);
    }
    Measure m;
    m.seconds = std::chrono::duration<double>(end - start).count();
    m.tree_mib = usage.ru_maxrss / 1024.0;
    const auto at = out.find("self_peak_kib=");
    if (at != std::string::npos) m.self_mib = std::strtod(out.c_str() + at + 14, nullptr) / 1024.0;
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string cpu_model() {
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

void print(const std::string& key, double value) { std::printf("%s=%.3f\n", key.c_str(), value); }

struct Size {
    std::uint32_t width, height;
    std::string label() const {
        return std::to_string(static_cast<int>(static_cast<double>(width) * height / 1e6 + 0.5)) + "mp";
    }
};

std::vector<Size> parse_sizes(const std::string& text) {
    std::vector<Size> sizes;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const auto x = item.find('x');
        if (x == std::string::npos) throw std::runtime_error("size is not WxH: " + item);
        sizes.push_back({static_cast<std::uint32_t>(std::stoul(item.substr(0, x))),
                         static_cast<std::uint32_t>(std::stoul(item.substr(x + 1)))});
        start = end + 1;
    }
    return sizes;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_imaging --work DIR [--rounds N] [--sizes WxH,WxH] [--exiftool PATH]\n"
                 "                     [--vips PATH] [--icc FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt = {{"--rounds", "5"},
                                              {"--sizes", "6000x4000,12500x8000"},
                                              {"--exiftool", "/usr/bin/exiftool"},
                                              {"--vips", "vips"},
                                              {"--icc", QUENWICK_BENCH_ICC}};
    for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    if (!opt.count("--work") || argc % 2 == 0) return usage();
    try {
        const std::string bin = platform::parent_path(platform::executable_path());
        const std::string step = platform::join(bin, "bench_imaging_step");
        const std::string maker = platform::join(bin, "make_test_tiff");
        const std::string work = opt["--work"];
        const std::string exiftool = opt["--exiftool"];
        const int rounds = std::max(1, std::stoi(opt["--rounds"]));
        const std::vector<Size> sizes = parse_sizes(opt["--sizes"]);
        const std::string data_dir = platform::join(work, "data");
        const std::string recipe = platform::join(work, "recipe.json");
        platform::create_directories(data_dir);
        platform::write_file(recipe, "{\n  \"plugin\": \"Tinta Prismo\",\n  \"strength\": 0.42\n}\n");

        std::printf("machine_nproc=%u\n", std::thread::hardware_concurrency());
        std::printf("machine_usable_cores=%u\n", platform::usable_cores());  // what the decode workers count from
        std::printf("machine_cpu=%s\n", cpu_model().c_str());
        std::printf("rounds=%d\n", rounds);

        double prepare_ratio = 0, export_ratio = 0, prepare_rss = 0, export_rss = 0;
        // A page stored as one LZW strip, as some programs write it: more
        // compressed bytes than libtiff may hold, decoded in pieces by the
        // preparation's check and by the export. Once each, with the
        // preparation's floor on the same file.
        const auto one_strip_lzw = [&](const std::string& source, std::uint32_t height, const std::string& label) {
            const std::string one_strip = platform::join(work, "one-strip-lzw-" + label + ".tif");
            const std::string target = platform::join(work, "work-one-strip-lzw-" + label + ".tif");
            run({"tiffcp", "-c", "lzw:1", "-r", std::to_string(height), source, one_strip});
            print("one_strip_lzw_tiff_mib_" + label, platform::status(one_strip).size / 1048576.0);
            platform::copy_file(one_strip, target, platform::CopyMode::content_only);
            const Measure prepared = run({step, "prepare", target, exiftool, recipe, data_dir});
            platform::copy_file(one_strip, target, platform::CopyMode::content_only);
            const Measure floor = run({step, "floor", target, exiftool, recipe, data_dir});
            const Measure exported = run({step, "export", one_strip, platform::join(work, "quenwick.jpg")});
            print("one_strip_lzw_prepare_seconds_" + label, prepared.seconds);
            print("one_strip_lzw_floor_seconds_" + label, floor.seconds);
            print("prepare_self_peak_rss_mib_one_strip_lzw_" + label, prepared.self_mib);
            print("prepare_tree_peak_rss_mib_one_strip_lzw_" + label, prepared.tree_mib);
            print("one_strip_lzw_export_seconds_" + label, exported.seconds);
            print("export_peak_rss_mib_one_strip_lzw_" + label, exported.self_mib);
            prepare_rss = std::max(prepare_rss, prepared.self_mib);
            export_rss = std::max(export_rss, exported.self_mib);
            platform::remove_file(one_strip);
            platform::remove_file(target);
        };
        for (std::size_t s = 0; s < sizes.size(); ++s) {
            const Size size = sizes[s];
            const std::string label = size.label();
            const std::string source = platform::join(work, "source-" + label + ".tif");
            const std::string target = platform::join(work, "work-" + label + ".tif");
            run({maker, source, "--width", std::to_string(size.width), "--height", std::to_string(size.height),
                 "--bits", "16", "--color", "rgb", "--compression", "deflate", "--icc", opt["--icc"]});
            std::printf("size_%s=%ux%u\n", label.c_str(), size.width, size.height);
            print("tiff_mib_" + label, platform::status(source).size / 1048576.0);

            // All rounds at the first size, whose times give the ratios; one
            // at the larger sizes, which are there for the memory figures.
            const int size_rounds = s == 0 ? rounds : 1;
            std::vector<double> prepare_t, floor_t, export_t, vips_t;
            Measure prepare_m, floor_m, export_m, vips_m;
            auto keep_peak = [](Measure& peak, const Measure& m) {
                peak.self_mib = std::max(peak.self_mib, m.self_mib);
                peak.tree_mib = std::max(peak.tree_mib, m.tree_mib);
            };
            for (int r = 0; r < size_rounds; ++r) {
                auto prepare_side = [&] {
                    platform::copy_file(source, target, platform::CopyMode::content_only);
                    const Measure m = run({step, "prepare", target, exiftool, recipe, data_dir});
                    prepare_t.push_back(m.seconds);
                    keep_peak(prepare_m, m);
                };
                auto floor_side = [&] {
                    platform::copy_file(source, target, platform::CopyMode::content_only);
                    const Measure m = run({step, "floor", target, exiftool, recipe, data_dir});
                    floor_t.push_back(m.seconds);
                    keep_peak(floor_m, m);
                };
                auto export_side = [&] {
                    const Measure m = run({step, "export", source, platform::join(work, "quenwick.jpg")});
                    export_t.push_back(m.seconds);
                    keep_peak(export_m, m);
                };
                auto vips_side = [&] {
                    const Measure m = run({opt["--vips"], "icc_transform", "--embedded", "--intent", "perceptual", source,
                                           platform::join(work, "vips.jpg") + "[Q=96,subsample-mode=on]", "srgb"});
                    vips_t.push_back(m.seconds);
                    keep_peak(vips_m, m);
                };
                // Alternate which side goes first, so that neither always
                // meets a warmer or colder cache.
                if (r % 2 == 0) {
                    prepare_side();
                    floor_side();
                    export_side();
                    vips_side();
                } else {
                    floor_side();
                    prepare_side();
                    vips_side();
                    export_side();
                }
            }
            print("prepare_seconds_" + label, median(prepare_t));
            print("floor_seconds_" + label, median(floor_t));
            print("export_seconds_" + label, median(export_t));
            print("vips_seconds_" + label, median(vips_t));
            print("prepare_self_peak_rss_mib_" + label, prepare_m.self_mib);
            print("prepare_tree_peak_rss_mib_" + label, prepare_m.tree_mib);
            print("floor_tree_peak_rss_mib_" + label, floor_m.tree_mib);
            print("export_peak_rss_mib_" + label, export_m.self_mib);
            print("vips_peak_rss_mib_" + label, vips_m.tree_mib);
            if (s == 0) {
                prepare_ratio = median(prepare_t) / median(floor_t);
                export_ratio = median(export_t) / median(vips_t);
            }
            prepare_rss = std::max(prepare_rss, prepare_m.self_mib);
            export_rss = std::max(export_rss, export_m.self_mib);
            if (s == 0) {
                // The same page as one Deflate strip, as some writers store
                // it: libtiff would hold the strip's compressed bytes whole.
                const std::string one_strip = platform::join(work, "one-strip-" + label + ".tif");
                run({"tiffcp", "-c", "zip:p2", "-r", std::to_string(size.height), source, one_strip});
                print("one_strip_tiff_mib_" + label, platform::status(one_strip).size / 1048576.0);
                const Measure m = run({step, "export", one_strip, platform::join(work, "quenwick.jpg")});
                print("one_strip_export_seconds_" + label, m.seconds);
                print("export_peak_rss_mib_one_strip_" + label, m.self_mib);
                export_rss = std::max(export_rss, m.self_mib);
                platform::remove_file(one_strip);
                one_strip_lzw(source, size.height, label);
            }
            platform::remove_file(source);
            if (platform::exists(target)) platform::remove_file(target);
        }
        {
            // The 12 MP photo of 84 MB in one LZW strip that the preparation
            // once refused, made as the host makes its pages.
            const std::string source = platform::join(work, "source-4000x3000.tif");
            run({maker, source, "--width", "4000", "--height", "3000", "--bits", "16", "--color", "rgb",
                 "--compression", "deflate", "--icc", opt["--icc"]});
            one_strip_lzw(source, 3000, "4000x3000");
            platform::remove_file(source);
        }
        // A 1-bit page grows 24-fold on its way to RGB; these figures show
        // that memory follows the band, not the page or its header's claims.
        const std::string jpeg = platform::join(work, "quenwick.jpg");
        {
            const std::string bilevel = platform::join(work, "bilevel.tif");
            run({step, "bilevel", bilevel, "16000", "8000"});
            print("bilevel_tiff_mib_16000x8000", platform::status(bilevel).size / 1048576.0);
            const Measure m = run({step, "export", bilevel, jpeg});
            print("bilevel_export_seconds_16000x8000", m.seconds);
            print("export_peak_rss_mib_bilevel_16000x8000", m.self_mib);
            export_rss = std::max(export_rss, m.self_mib);
            platform::remove_file(bilevel);
        }
        {
            // Every plane of a strip read row by row has a Deflate stream of
            // its own; that must cost little until it is read.
            const std::string planes = platform::join(work, "planes.tif");
            run({step, "planes", planes, "1200"});
            print("planes_tiff_kib_1200", platform::status(planes).size / 1024.0);
            const Measure m = run({step, "export", planes, jpeg});
            print("export_peak_rss_mib_planes_1200", m.self_mib);
            export_rss = std::max(export_rss, m.self_mib);
            platform::remove_file(planes);
        }
        for (const std::string kind : {"few-bytes", "claimed-bytes"}) {
            const std::string hostile = platform::join(work, "hostile-" + kind + ".tif");
            run({step, "hostile", hostile, kind});
            std::printf("hostile_tiff_bytes_%s=%llu\n", kind.c_str(),
                        static_cast<unsigned long long>(platform::status(hostile).size));
            const Measure m = run({step, "refused", hostile, jpeg});
            print("export_peak_rss_mib_hostile_" + kind, m.self_mib);
            export_rss = std::max(export_rss, m.self_mib);
            platform::remove_file(hostile);
        }

        print("prepare_vs_floor_ratio", prepare_ratio);
        print("export_vs_vips_ratio", export_ratio);
        print("prepare_peak_rss_mib", prepare_rss);
        print("export_peak_rss_mib", export_rss);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_imaging: %s\n", e.what());
        return 1;
    }
    return 0;
}
