/* The function table header must compile as C. */
#include <sciter/sciter-api.h>

static UINT table_size(void) { return (UINT)sizeof(ISciterAPI); }
UINT quorra_sciter_api_c_check(void) { return table_size() + (UINT)sizeof(VALUE); }
