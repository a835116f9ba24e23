// The number a user is told by: the Unix user id.
#pragma once
#include <sys/types.h>
