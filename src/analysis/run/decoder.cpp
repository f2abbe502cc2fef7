#include "analysis/run/decoder.h"
