// A fixture for the tests that look for the Orv Collection: the three
// programs-folder variables unset for the test (put back afterwards), and
// fake programs folders made in the test's own folder.
#pragma once

#include "platform/platform.h"
#include "support/data_folder_test.h"

#include <initializer_list>
#include <string>

namespace quenwick::test {

class ProgramsFolderTest : public DataFolderTest {
protected:
    // The programs folder `name`, whose "Vyr" folder holds `folders` as
    // folders and `files` as empty files.
    std::string make_programs(const std::string& name, std::initializer_list<std::string> folders,
                              std::initializer_list<std::string> files = {}) {
        const std::string programs = tmp_ / name;
        const std::string vyr = platform::join(programs, "Vyr");
        platform::create_directories(vyr);
        for (const std::string& f : folders) platform::create_directories(platform::join(vyr, f));
        for (const std::string& f : files) platform::write_file(platform::join(vyr, f), "");
        return programs;
    }

    EnvGuard program_files_{"ProgramFiles", std::nullopt};
    EnvGuard program_w6432_{"ProgramW6432", std::nullopt};
    EnvGuard program_files_x86_{"ProgramFiles(x86)", std::nullopt};
};

}  // namespace quenwick::test
