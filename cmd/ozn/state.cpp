#include "cmd/ozn/state.h"
