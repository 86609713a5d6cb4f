// Everything of the runtime layer.
#pragma once

#include "base/pj_errno.h"
#include "base/pj_file.h"
#include "base/pj_log.h"
#include "base/pj_os.h"
#include "base/pj_pool.h"
#include "base/pj_sock.h"
#include "base/pj_types.h"
