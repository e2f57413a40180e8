// HTTP control server: request handling and the listener loop.
#ifndef BRIMLARK_SERVER_H
#define BRIMLARK_SERVER_H

#include "brimlark.h"

#endif
