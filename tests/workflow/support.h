// What the workflow tests share: the base fixture with its own data folder
// and the log on, and a chooser that answers like a user.
#pragma once

#include "support/data_folder_test.h"
#include "workflow/plugins.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenwick::test {

// Answers the chooser like a user: with a button, or by closing it.
class AnsweringChooser : public workflow::PluginChooser {
public:
    explicit AnsweringChooser(std::optional<std::string> answer = std::nullopt) : answer_(std::move(answer)) {}
    std::optional<std::string> scegli_plugin_dialog() override {
        ++calls;
        return answer_;
    }
    int calls = 0;

private:
    std::optional<std::string> answer_;
};

}  // namespace quenwick::test
