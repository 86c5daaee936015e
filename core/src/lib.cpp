#include "core/src/lib.hpp"
