// A transport-level client without a socket: scripted openings and calls.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "KronRpcThriftClient.h"

namespace rpctest {

class FakeThriftClient : public KronRpcThriftClientBase {
public:
    struct Counters {
        std::atomic<int> opens{0};
        std::atomic<int> closes{0};
        std::atomic<int> calls{0};
        std::string lastCall;
    };

    // The counters outlive the client, which the session owns and deletes.
    explicit FakeThriftClient(Counters& counters) : counters_(counters) {}

    // Runs at every opening; throw from it to fail the opening.
    std::function<void(int attempt)> onOpen;
    // Runs inside every method call; throw from it to fail the call.
    std::function<void()> onCall;
    std::string answer = "{}";
    int32_t adjustResult = 0;

    void openConnection() override
    {
        int attempt = ++counters_.opens;
        if (onOpen) {
            onOpen(attempt);
        }
    }
    void closeConnection() override { ++counters_.closes; }
    void getKronAttrJson(std::string& out, const std::string& name) override
    {
        enter("getKronAttrJson(" + name + ")");
        out = answer;
    }
    void getKronMetadataJson(std::string& out) override
    {
        enter("getKronMetadataJson()");
        out = answer;
    }
    void getTrAttrJson(std::string& out, const std::string& trId, const std::string& trAttrName) override
    {
        enter("getTrAttrJson(" + trId + "," + trAttrName + ")");
        out = answer;
    }
    void getTrMetadataJson(std::string& out, const std::string& trId) override
    {
        enter("getTrMetadataJson(" + trId + ")");
        out = answer;
    }
    void setTrAttr(const std::string& trId, const std::string& trAttrName, const std::string& value) override
    {
        enter("setTrAttr(" + trId + "," + trAttrName + "," + value + ")");
    }
    void updateTrFromConfig(const std::string& trId) override { enter("updateTrFromConfig(" + trId + ")"); }
    void persistConfig() override { enter("persistConfig()"); }
    int32_t adjustTime(int64_t tr, int64_t tk) override
    {
        enter("adjustTime(" + std::to_string(tr) + "," + std::to_string(tk) + ")");
        return adjustResult;
    }

private:
    void enter(const std::string& call)
    {
        ++counters_.calls;
        counters_.lastCall = call;
        if (onCall) {
            onCall();
        }
    }
    Counters& counters_;
};

} // namespace rpctest
