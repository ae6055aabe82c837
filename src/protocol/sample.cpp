#include "protocol/sample.h"
