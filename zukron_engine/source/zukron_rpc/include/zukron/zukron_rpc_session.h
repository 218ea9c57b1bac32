// The client session interface behind the zukronrpcc_ exports. A test derives
// from it and installs its object with zukronrpcc_test_setMockSession; the
// exports then call its operations with the caller's status instead of the
// socket. Failures are reported in the status, never thrown.
#pragma once

#include <cstdint>
#include <string>

#include "zuerr/status_record.h"

class KronRpcClientSessionBase {
public:
    virtual ~KronRpcClientSessionBase() = default;
    virtual void getKronAttrJson(const std::string& kronAttrName, std::string& answer,
                                 zuerr_Status* status) = 0;
    virtual void getKronMetadataJson(std::string& answer, zuerr_Status* status) = 0;
    virtual void getTrAttrJson(const std::string& trId, const std::string& trAttrName, std::string& answer,
                               zuerr_Status* status) = 0;
    virtual void getTrMetadataJson(const std::string& trId, std::string& answer, zuerr_Status* status) = 0;
    virtual void setTrAttr(const std::string& trId, const std::string& trAttrName, const std::string& value,
                           zuerr_Status* status) = 0;
    virtual void updateTrFromConfig(const std::string& trId, zuerr_Status* status) = 0;
    virtual void persistConfig(zuerr_Status* status) = 0;
    virtual int32_t adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos, zuerr_Status* status) = 0;
};
