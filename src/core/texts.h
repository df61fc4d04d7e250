// Every user-facing text, in English and Italian, looked up by key at the
// moment it is shown. The diagnostic log is never translated.
#pragma once

#include <array>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick::core {

// The language of a first start and of a settings file naming none it knows.
inline constexpr std::string_view DEFAULT_LANG = "en";

struct Language {
    std::string_view display_name;
    std::string_view code;
};
// The languages of the user texts, in the settings window's order.
inline constexpr std::array<Language, 2> LANGUAGES = {{{"English", "en"}, {"Italiano", "it"}}};

using TextTable = std::map<std::string, std::string, std::less<>>;
// The table of a language code, or null when the code has none.
const TextTable* TRANSLATIONS(std::string_view code);

// The text of `key` in the language `lang`, falling back to English and
// then to the key itself; "{n}" replaced by args[n]. When a placeholder
// names an argument that was not given, the text comes back unfilled. For
// code that is handed its settings.
std::string text_in(std::string_view lang, std::string_view key, const std::vector<std::string>& args = {});
// The same in settings().LANG.
std::string t(std::string_view key, const std::vector<std::string>& args = {});

// An argument's text form: a text unchanged, an error by its message.
inline std::string text_form(const std::string& s) { return s; }
inline std::string text_form(std::string_view s) { return std::string(s); }
inline std::string text_form(const char* s) { return s; }
inline std::string text_form(const std::exception& e) { return e.what(); }

template <class First, class... Rest>
std::string t(std::string_view key, const First& first, const Rest&... rest) {
    return t(key, std::vector<std::string>{text_form(first), text_form(rest)...});
}
template <class First, class... Rest>
std::string text_in(std::string_view lang, std::string_view key, const First& first, const Rest&... rest) {
    return text_in(lang, key, std::vector<std::string>{text_form(first), text_form(rest)...});
}

}  // namespace quenwick::core
