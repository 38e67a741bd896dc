// WorkerPool is all templates; this unit checks that its header stands alone.
#include "web/http/worker_pool.hpp"
