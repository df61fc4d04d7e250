// The reader of tag 65006 on arbitrary files: the recipe it gives must be
// UTF-8, as the rest of the program takes it to be.
#include "core/unicode.h"
#include "fuzz_support.h"
#include "imaging/prepare/vyr_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = quenwick::fuzz::input_file("tag.tif", data, size);
    try {
        const std::optional<std::string> recipe = quenwick::imaging::leggi_tag_da_tiff(path);
        if (recipe && !quenwick::core::is_valid_utf8(*recipe)) quenwick::fuzz::broken("the recipe is not UTF-8");
    } catch (const quenwick::platform::Error&) {
    }
    return 0;
}
