// usable_cores(): the processors this process may run on, which is what the
// decode workers are counted from. A restriction set from outside (taskset
// natively, the process affinity mask under Windows) must show in a real
// child process, where hardware_concurrency() still counts the whole machine.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "platform/wide_text.h"

#include <windows.h>
#else
#include <sched.h>
#endif

namespace quenwick {
namespace {

// This program as a child: prints usable_cores(), after keeping only the
// lowest of its processors when asked.
constexpr std::string_view kPrintFlag = "--print-usable-cores";
constexpr std::string_view kPinnedFlag = "--print-usable-cores-pinned";

int print_usable_cores(bool pin_to_one) {
    if (pin_to_one) {
#ifdef _WIN32
        DWORD_PTR process = 0, system = 0;
        if (!::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) || process == 0) return 3;
        if (!::SetProcessAffinityMask(::GetCurrentProcess(), process & (~process + 1))) return 4;
#else
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return 3;
        int lowest = 0;
        while (!CPU_ISSET(lowest, &set)) ++lowest;
        CPU_ZERO(&set);
        CPU_SET(lowest, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) return 4;
#endif
    }
    std::printf("%u\n", platform::usable_cores());
    return 0;
}

// What the child printed ("-1" when it printed no number); its line end is
// the system's.
long child_count(const std::vector<std::string>& argv) {
    const platform::CapturedRun run = platform::run_captured(argv, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    char* end = nullptr;
    const long count = std::strtol(run.out.c_str(), &end, 10);
    return end == run.out.c_str() ? -1 : count;
}

TEST(UsableCores, IsAtLeastOneAndNoMoreThanTheMachineHas) {
    const unsigned cores = platform::usable_cores();
    EXPECT_GE(cores, 1u);
    if (const unsigned machine = std::thread::hardware_concurrency(); machine > 0) {
        EXPECT_LE(cores, machine);
    }
}

// The mask on Windows, sched_setaffinity natively: the child keeps one
// processor and counts it.
TEST(UsableCores, FollowsTheAffinityAProcessGivesItself) {
    EXPECT_EQ(child_count({platform::executable_path(), std::string(kPinnedFlag)}), 1);
}

#ifndef _WIN32
// The processors this test may use, in order (taskset refuses any other).
std::vector<int> our_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

TEST(UsableCores, FollowsTheAffinityThatTasksetGives) {
    ASSERT_TRUE(platform::is_regular_file("/usr/bin/taskset")) << "taskset (util-linux) is needed";
    const std::vector<int> cpus = our_cpus();
    ASSERT_FALSE(cpus.empty());
    // One processor, two, and every one we have (what a child inherits).
    std::vector<std::vector<int>> lists = {{cpus[0]}};
    if (cpus.size() >= 2) lists.push_back({cpus[0], cpus[1]});
    lists.push_back(cpus);
    for (const std::vector<int>& list : lists) {
        std::string spelt;
        for (int cpu : list) spelt += (spelt.empty() ? "" : ",") + std::to_string(cpu);
        SCOPED_TRACE("taskset -c " + spelt);
        EXPECT_EQ(child_count({"/usr/bin/taskset", "-c", spelt, platform::executable_path(), std::string(kPrintFlag)}),
                  static_cast<long>(list.size()));
    }
}
#endif

}  // namespace
}  // namespace quenwick

// This program is its own child, so it has its own entry point (wmain on
// Windows, where programs are linked with -municode).
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    using quenwick::platform::utf8;
    if (argc == 2 && utf8(argv[1]) == quenwick::kPrintFlag) return quenwick::print_usable_cores(false);
    if (argc == 2 && utf8(argv[1]) == quenwick::kPinnedFlag) return quenwick::print_usable_cores(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#else
int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == quenwick::kPrintFlag) return quenwick::print_usable_cores(false);
    if (argc == 2 && std::string_view(argv[1]) == quenwick::kPinnedFlag) return quenwick::print_usable_cores(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#endif
