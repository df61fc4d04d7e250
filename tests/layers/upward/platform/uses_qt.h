// Platform code that uses Qt: the check must name it.
#pragma once
#include <QString>
#include <string>
