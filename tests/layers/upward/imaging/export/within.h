// The export on its own folder, the TIFF floor and the ExifTool runner: the
// check must accept them.
#pragma once
#include "imaging/export/pixel_reader.h"
#include "imaging/tiff/tiff_io.h"
#include "imaging/exiftool/exiftool.h"
#include "core/log.h"
