// The help page's table of messages against the program's own texts: the
// page is written by hand, in both languages, and quotes every message a
// user can meet word for word, so that a message changed in one place and
// not in the other fails here.
#include "core/texts.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick::core {
namespace {

const std::string kHelpPage = QUENWICK_SOURCE_DIR "/help/Quenwick_Help.html.in";

// The messages: the error boxes' texts, the settings window's warnings and
// the missing help page.
bool is_message(const std::string& key) {
    return key.starts_with("err_") || key.starts_with("status_") || key == "help_missing";
}

// Runs of blanks and line ends as one space, none at either end: the page
// wraps a message where its table cell needs to, and leaves out its empty
// lines.
std::string words(std::string_view text) {
    std::string out;
    bool blank = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// A text as the page quotes it: "…" for each placeholder ({0}).
std::string as_quoted(std::string text) {
    for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at)) {
        const std::size_t end = text.find('}', at);
        if (end == std::string::npos) break;
        text.replace(at, end - at + 1, "…");
    }
    return text;
}

// The text of a quote: its tags dropped, its entities read.
std::string quote_text(std::string_view html) {
    std::string text;
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            i = html.find('>', i);
            if (i == std::string_view::npos) break;
            continue;
        }
        text += html[i];
    }
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
    for (const auto& [entity, character] : entities) {
        for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
            text.replace(at, std::string_view(entity).size(), character);
    }
    return text;
}

// The messages the section of one language quotes: the text of every
// <span class="msg"> and <span class="status-bad">.
std::vector<std::string> quotes_in(std::string_view section) {
    std::vector<std::string> quotes;
    for (const char* open : {"<span class=\"msg\">", "<span class=\"status-bad\">"}) {
        for (std::size_t at = section.find(open); at != std::string_view::npos; at = section.find(open, at)) {
            at += std::string_view(open).size();
            const std::size_t end = section.find("</span>", at);
            if (end == std::string_view::npos) break;
            quotes.push_back(quote_text(section.substr(at, end - at)));
        }
    }
    return quotes;
}

// Whether `quote` is the message, or its first lines (a quote may stop at
// the end of a line, before the advice that the page's own words give).
bool quotes(const std::string& quote, const std::string& text) {
    const std::string quoted = as_quoted(text);
    const std::string wanted = words(quote);
    for (std::size_t end = quoted.find('\n'); end != std::string::npos; end = quoted.find('\n', end + 1))
        if (words(quoted.substr(0, end)) == wanted) return true;
    return words(quoted) == wanted;
}

TEST(HelpPage, ItsTableOfMessagesQuotesEveryMessageAsTheProgramShowsIt) {
    const std::string page = platform::read_file(kHelpPage);
    for (const Language& language : LANGUAGES) {
        SCOPED_TRACE(language.code);
        const std::string code(language.code);
        const std::size_t from = page.find("<section class=\"language\" id=\"" + code + "\" lang=\"" + code + "\">");
        ASSERT_NE(from, std::string::npos) << "no section for the language in " << kHelpPage;
        const std::size_t to = page.find("</section>", from);
        const std::vector<std::string> quoted = quotes_in(std::string_view(page).substr(from, to - from));
        const TextTable* table = TRANSLATIONS(language.code);
        ASSERT_NE(table, nullptr);

        std::map<std::string, bool> met;
        for (const auto& [key, text] : *table)
            if (is_message(key)) met[key] = false;
        ASSERT_FALSE(met.empty());
        for (const std::string& quote : quoted) {
            bool known = false;
            for (auto& [key, seen] : met) {
                if (quotes(quote, table->at(key))) known = seen = true;
            }
            EXPECT_TRUE(known) << "the help page quotes a message the program does not show: \"" << quote << "\"";
        }
        for (const auto& [key, seen] : met)
            EXPECT_TRUE(seen) << "the help page's table of messages lacks " << key << ": \"" << table->at(key)
                              << "\"";
    }
}

TEST(HelpPage, AQuoteMatchesTheMessageOrItsFirstLinesAndNothingElse) {
    const std::string text = "Cannot write the TIFF:\n{0}\n\nThe file is in use.\nClose it and try again.";
    struct Case {
        const char* quote;
        bool matches;
    };
    const Case cases[] = {
        {"Cannot write the TIFF:\n…\nThe file is in use.\nClose it and try again.", true},
        {"Cannot write the TIFF: … The file is\nin use.", true},  // wrapped otherwise, empty line left out
        {"Cannot write the TIFF:\n…", true},
        {"Cannot write the TIFF:", true},
        {"Cannot write the TIFF:\n…\nThe file is", false},  // stops inside a line
        {"Cannot write the TIFF:\n{0}", false},             // the placeholder as the page never shows it
        {"Cannot write the file:\n…", false},
        {"Cannot write the TIFF:\n…\nThe file is in use.\nClose it and try again. Now.", false},
    };
    for (const Case& c : cases) EXPECT_EQ(quotes(c.quote, text), c.matches) << c.quote;
    EXPECT_EQ(quotes_in("<p><span class=\"msg\">A &amp; B:\n…</span> and <span class=\"status-bad\">⚠ "
                        "<em>C</em></span></p>"),
              (std::vector<std::string>{"A & B:\n…", "⚠ C"}));
}

}  // namespace
}  // namespace quenwick::core
