#include "analysis/run/sampler.h"
