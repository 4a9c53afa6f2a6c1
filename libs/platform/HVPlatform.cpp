#include "HVPlatform.h"
