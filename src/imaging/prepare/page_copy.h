// Page 0 written again as pages 0 and 1 of a new classic TIFF: its
// compressed strips or tiles copied as they are, with the tags needed to
// decode them, so that both pages are pixel-identical to the source.
#pragma once

#include "imaging/prepare/strip_digest.h"

#include <string>

namespace quenwick::imaging {

// Page 0 of `source_path` written as pages 0 and 1 of a new classic TIFF at
// `target_path` (replaced if it exists). Nothing else of the source is
// carried over. Raises TiffError when page 0 cannot be read, decoded or
// written, with `source_path` untouched. Gives what the two pages hold.
PageDigests write_page0_twice(const std::string& source_path, const std::string& target_path);

}  // namespace quenwick::imaging
