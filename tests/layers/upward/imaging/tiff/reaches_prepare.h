// The shared TIFF floor reaching up into the preparation: the check must name it.
#pragma once
#include "imaging/tiff/ifd_reader.h"
#include "imaging/prepare/page_copy.h"
