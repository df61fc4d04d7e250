// The pixel part of the JPEG export, without its metadata copy: page 0 of a
// TIFF streamed through the colour conversion into the JPEG encoder. The
// export calls it; the imaging benchmark calls it on its own.
#pragma once

#include <functional>
#include <string>

namespace quenwick::imaging {

// Writes page 0 of `file_tiff` as a JPEG of the given quality at
// `file_jpeg`: converted to sRGB with the built-in profile embedded when
// `convert_to_srgb` is set and the page carries a profile (a WARNING is
// logged when it carries none), otherwise converted plainly to RGB with the
// page's own profile, if it has an RGB one, embedded unchanged. The JPEG is written beside
// `file_jpeg` under a temporary name and moved into place once complete, so
// a failure leaves an earlier file of that name as it was and no partial
// file behind. The temporary name is "<jpeg>.Quenwick-<16 hex digits>.tmp",
// the digits being `run_key`, the key of the run's lock in the runs folder
// (random ones when empty). Such files of this JPEG (and ExifTool's working
// files of them) are removed first, each with a WARNING, when no live run
// holds them: the run's own, and those whose run's lock is free; another
// run that makes a JPEG of the same name keeps its own. `complete`, when
// given, finishes the temporary file (its path is passed) before it is moved
// into place; whatever it raises fails the whole write.
// Raises TiffError, ColorError, JpegError or FileSystemError.
void write_jpeg_from_tiff(const std::string& file_tiff, const std::string& file_jpeg, int quality,
                          bool convert_to_srgb, const std::string& run_key = "",
                          const std::function<void(const std::string& temporary)>& complete = {});

}  // namespace quenwick::imaging
