#include "ops_fixture.hpp"
