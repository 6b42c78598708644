// Boost.JSON's compiled part, built once for the whole program. Everyone else includes
// <boost/json.hpp> or narrower headers and links this from the tolvane library.
#include <boost/json/src.hpp>
