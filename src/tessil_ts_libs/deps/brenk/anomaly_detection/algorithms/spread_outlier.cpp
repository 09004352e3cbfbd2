// An empty detector module: it defines nothing and imports nothing.
#include "tessil/module.hpp"

TESSIL_MODULE(m) { (void)m; }
