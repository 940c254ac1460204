#include "docker/commands.h"
