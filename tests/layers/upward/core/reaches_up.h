// A core header that reaches into the windows: the check must name it.
#pragma once
#include "core/log.h"
#include "ui/settings_window.h"
