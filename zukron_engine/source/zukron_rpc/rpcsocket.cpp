#include "rpcsocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransport.h>

#include "BoundedProtocol.h"

namespace zukronrpc {

const std::string& socketPath()
{
    static const std::string path = [] {
        std::string p(sizeof(sockaddr_un::sun_path), '\0');
        std::memcpy(&p[1], kServiceName, sizeof(kServiceName) - 1);
        return p;
    }();
    return path;
}

std::shared_ptr<apache::thrift::protocol::TProtocolFactory> makeProtocolFactory()
{
    return std::make_shared<BoundedBinaryProtocolFactory>();
}

std::shared_ptr<apache::thrift::protocol::TProtocol>
makeProtocol(std::shared_ptr<apache::thrift::transport::TTransport> transport)
{
    return std::make_shared<apache::thrift::protocol::TBinaryProtocol>(
        std::move(transport), kStringLimit, kContainerLimit, /*strict_read=*/false, /*strict_write=*/true);
}

PeerCredentials readPeerCredentials(int fd)
{
    PeerCredentials result;
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) {
        return result;
    }
    result.known = true;
    result.pid = cred.pid;
    result.uid = cred.uid;
    return result;
}

} // namespace zukronrpc
