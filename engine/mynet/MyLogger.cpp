#include "mynet/MyLogger.h"
