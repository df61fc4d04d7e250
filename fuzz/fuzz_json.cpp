// The sidecar JSON reader and writer on arbitrary text. Whatever the reader
// accepts, the writer must print in a form the reader takes back, and
// printing that again must give the very same bytes: a recipe that goes
// through the program twice is not changed by the second pass. The paths
// the workflow takes without the tree (check, reformat) must agree with the
// tree's: the same texts refused, the same bytes written.
#include "fuzz_support.h"
#include "workflow/json.h"

namespace json = quenwick::workflow::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quenwick::fuzz::as_text(data, size);
    json::Value value;
    try {
        value = json::parse(text);
    } catch (const quenwick::platform::Error& e) {
        try {
            json::check(text);
        } catch (const quenwick::platform::Error& again) {
            if (std::string(again.what()) != e.what()) quenwick::fuzz::broken("check refuses with another error");
            return 0;
        }
        quenwick::fuzz::broken("check accepts what parse refuses");
    }
    const std::string written = json::write(value);
    json::Value again;
    try {
        again = json::parse(written);
    } catch (const quenwick::platform::Error& e) {
        std::fprintf(stderr, "%s: %s\n", e.kind().c_str(), e.what());
        quenwick::fuzz::broken("the reader refuses what the writer printed");
    }
    if (json::write(again) != written) quenwick::fuzz::broken("printing the read-back value changes it");

    json::check(text);  // accepts what parse accepted: anything it raises is a finding
    try {
        if (json::reformat(text) != written) quenwick::fuzz::broken("reformat prints other bytes than write");
    } catch (const json::TooLargeError&) {
        if (written.size() <= json::MAX_SIDECAR_BYTES) quenwick::fuzz::broken("reformat refuses a small result");
    }
    return 0;
}
