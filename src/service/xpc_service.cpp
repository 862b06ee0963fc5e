/*
 * Routes each request by its leading magic to a handler that fills a reply record, then calls the
 * reply block once.
 */
#include "service/xpc_service.h"

#include "protocol/decoder.h"
#include "service/dispatcher.h"

namespace quillmoor {

void LEDaemonXPCService::buildXPCConnectChannel() { }

void LEDaemonXPCService::sendDataToDaemon(std::span<const std::byte> data, const ReplyBlock& reply)
{
    ReplyRecord record;
    auto magic = peek_magic(data);
    if (magic && *magic == MCCMD_PORT_STAT)
        LEXPCFunction::cmdForStatPort(data, &record);
    else
        LEXPCFunction::cmdDispather(data, &record);

    // A record left unset still gets an answer, the empty reply.
    if (record)
        reply(reply_bytes(*record));
    else
        reply({});
}

}
