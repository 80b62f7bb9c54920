/*
 * Holds the one proxy record, constructed thread-safely on first call.
 */
#include "TvWinProxyRetriever.h"

namespace Torvan::TVQEL {

ProxyRecord& TvWinProxyRetriever::GetProxyRecord() {
    static ProxyRecord record;
    return record;
}

}  // namespace Torvan::TVQEL
