// The preparation reaching into the export beside it: the check must name it.
#pragma once
#include "imaging/tiff/tiff_io.h"
#include "imaging/export/jpeg_export.h"
