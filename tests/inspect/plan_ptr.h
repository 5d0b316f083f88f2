// A heap inspection plan for tests, its cycles freed with it.
#pragma once

#include <memory>

#include "inspect/inspect.h"

struct plan_ptr_free {
    void operator()(inspect_plan_t *p) const
    {
        inspect_free(p);
        delete p;
    }
};
using plan_ptr = std::unique_ptr<inspect_plan_t, plan_ptr_free>;
