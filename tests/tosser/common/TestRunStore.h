// The test process's own configuration, node lists and run state: the
// fixtures load into it and hand its context to the stages, as a main
// hands its store's to the worker.
#pragma once
#include "tosser/config/RunContext.h"

tosser::run::RunStore& TestRunStore();
