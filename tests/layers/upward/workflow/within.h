// Includes of its own layer and the ones below: the check must accept them.
#pragma once
#include "workflow/json.h"
#include "imaging/exiftool/exiftool.h"
#include "core/texts.h"
#include "platform/platform.h"
#include <vector>
