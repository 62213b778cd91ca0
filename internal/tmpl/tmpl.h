#pragma once
// The template engine: values and the template set.
#include "tmpl/set.h"
#include "tmpl/value.h"
