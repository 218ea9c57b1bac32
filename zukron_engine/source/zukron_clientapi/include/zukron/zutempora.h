// Client classes over the handle-based zukronapi_ exports: every error status
// becomes a thrown zuerr::Exception, warnings are dropped.
//
// Everything here is inline on purpose: each user (the client library for its
// handle-free exports, the command-line tool) compiles its own copy against the
// exported C functions, so no C++ symbol crosses a library boundary.
//
// Every layer reaches the one below through a virtual call: a class derived
// from Api that overrides a raw (...C) operation changes the string
// operations, the Manager and the DeviceIter above it (tests rely on this).
//
// Exceptions raised below the exports (device lookup, request locks, count
// files) pass through unchanged; nothing here catches.
#pragma once

#include <cstdint>
#include <string>

#include "zuapal/HeapText.h"
#include "zuerr/details.h"
#include "zuerr/exception.h"
#include "zukron/zukronapi.h"

namespace zutempora {

class ApiInterface {
public:
    virtual ~ApiInterface() = default;

    virtual int32_t getApiVersion() = 0;
    virtual void initialize(SessionHandle* out, const std::string& device) = 0;
    virtual void finalize(SessionHandle handle) = 0;
    virtual bool getSelectedTrId(SessionHandle handle, std::string& trId) = 0;
    virtual bool getSelectedTrOffsetNanos(SessionHandle handle, int64_t* out) = 0;
    virtual void getKronAttrJson(SessionHandle handle, const std::string& kronAttrName,
                                 std::string& json) = 0;
    virtual void getKronMetadataJson(SessionHandle handle, std::string& json) = 0;
    virtual void getTrAttrJson(SessionHandle handle, const std::string& trId, const std::string& trAttrName,
                               std::string& json) = 0;
    virtual void getTrMetadataJson(SessionHandle handle, const std::string& trId, std::string& json) = 0;
    virtual void setTrAttr(SessionHandle handle, const std::string& trId, const std::string& trAttrName,
                           const std::string& value) = 0;
    virtual void restartService(SessionHandle handle) = 0;
    virtual void bringDownService(SessionHandle handle) = 0;
    virtual void bringUpService(SessionHandle handle) = 0;
    virtual void persistConfig(SessionHandle handle) = 0;
    virtual void updateTrFromConfig(SessionHandle handle, const std::string& trId) = 0;
    virtual int32_t adjustTime(SessionHandle handle, int64_t trTimeNanos, int64_t tkTimeNanos) = 0;
    virtual void DeviceIter_initialize(DeviceIterState** out) = 0;
    virtual void DeviceIter_finalize(DeviceIterState* state) = 0;
    virtual const char* DeviceIter_next(DeviceIterState* state) = 0;

    virtual void initializeC(SessionHandle* out, const char* device) = 0;
    virtual bool getSelectedTrIdC(SessionHandle handle, ReallocFn reallocator, char** buffer) = 0;
    virtual bool getSelectedTrOffsetNanosC(SessionHandle handle, int64_t* out) = 0;
    virtual void getKronAttrJsonC(SessionHandle handle, const char* kronAttrName, ReallocFn reallocator,
                                  char** buffer) = 0;
    virtual void getKronMetadataJsonC(SessionHandle handle, ReallocFn reallocator, char** buffer) = 0;
    virtual void getTrAttrJsonC(SessionHandle handle, const char* trId, const char* trAttrName,
                                ReallocFn reallocator, char** buffer) = 0;
    virtual void getTrMetadataJsonC(SessionHandle handle, const char* trId, ReallocFn reallocator,
                                    char** buffer) = 0;
    virtual void setTrAttrC(SessionHandle handle, const char* trId, const char* trAttrName,
                            const char* value) = 0;
    virtual void updateTrFromConfigC(SessionHandle handle, const char* trId) = 0;
};

namespace detail {

// Replaces out with a text answer of a raw operation (nothing arrived: the
// empty text). The answer is held in a zuapal::HeapText from before the
// operation runs, so it is freed on every path, also when the operation throws.
inline void moveAnswer(const zuapal::HeapText& answer, std::string& out)
{
    out.assign(answer ? answer.get() : "");
}

} // namespace detail

// Stateless adapter: one virtual operation per export. One instance may serve
// any number of Managers and DeviceIters at once and must outlive them.
//
// Raw operations run the export with a fresh local status; an error left in it
// is thrown as zuerr::Exception when the operation ends (zuerr::ThrowingStatus),
// unless another exception is already propagating, in which case it is dropped.
class Api : public ApiInterface {
public:
    ~Api() override {}

    int32_t getApiVersion() override { return zukronapi_getApiVersion(); }
    void initialize(SessionHandle* out, const std::string& device) override
    {
        initializeC(out, device.c_str());
    }
    void finalize(SessionHandle handle) override { zukronapi_finalize(handle); }
    // False (no instance selected) leaves trId as it was.
    bool getSelectedTrId(SessionHandle handle, std::string& trId) override
    {
        zuapal::HeapText answer;
        if (!getSelectedTrIdC(handle, defaultReallocator, zuapal::slot(answer)))
            return false;
        detail::moveAnswer(answer, trId);
        return true;
    }
    bool getSelectedTrOffsetNanos(SessionHandle handle, int64_t* out) override
    {
        return getSelectedTrOffsetNanosC(handle, out);
    }
    void getKronAttrJson(SessionHandle handle, const std::string& kronAttrName, std::string& json) override
    {
        zuapal::HeapText answer;
        getKronAttrJsonC(handle, kronAttrName.c_str(), defaultReallocator, zuapal::slot(answer));
        detail::moveAnswer(answer, json);
    }
    void getKronMetadataJson(SessionHandle handle, std::string& json) override
    {
        zuapal::HeapText answer;
        getKronMetadataJsonC(handle, defaultReallocator, zuapal::slot(answer));
        detail::moveAnswer(answer, json);
    }
    void getTrAttrJson(SessionHandle handle, const std::string& trId, const std::string& trAttrName,
                       std::string& json) override
    {
        zuapal::HeapText answer;
        getTrAttrJsonC(handle, trId.c_str(), trAttrName.c_str(), defaultReallocator, zuapal::slot(answer));
        detail::moveAnswer(answer, json);
    }
    void getTrMetadataJson(SessionHandle handle, const std::string& trId, std::string& json) override
    {
        zuapal::HeapText answer;
        getTrMetadataJsonC(handle, trId.c_str(), defaultReallocator, zuapal::slot(answer));
        detail::moveAnswer(answer, json);
    }
    void setTrAttr(SessionHandle handle, const std::string& trId, const std::string& trAttrName,
                   const std::string& value) override
    {
        setTrAttrC(handle, trId.c_str(), trAttrName.c_str(), value.c_str());
    }
    // The service requests' int32 results carry nothing the status does not.
    void restartService(SessionHandle handle) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_restartService(handle, status);
    }
    void bringDownService(SessionHandle handle) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_bringDownService(handle, status);
    }
    void bringUpService(SessionHandle handle) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_bringUpService(handle, status);
    }
    void persistConfig(SessionHandle handle) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_persistConfig(handle, status);
    }
    void updateTrFromConfig(SessionHandle handle, const std::string& trId) override
    {
        updateTrFromConfigC(handle, trId.c_str());
    }
    int32_t adjustTime(SessionHandle handle, int64_t trTimeNanos, int64_t tkTimeNanos) override
    {
        zuerr::ThrowingStatus status;
        return zukronapi_adjustTime(handle, trTimeNanos, tkTimeNanos, status);
    }
    void DeviceIter_initialize(DeviceIterState** out) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_DeviceIter_initialize(out, status);
    }
    void DeviceIter_finalize(DeviceIterState* state) override { zukronapi_DeviceIter_finalize(state); }
    const char* DeviceIter_next(DeviceIterState* state) override
    {
        zuerr::ThrowingStatus status;
        return zukronapi_DeviceIter_next(state, status);
    }

    void initializeC(SessionHandle* out, const char* device) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_initialize(out, device, status);
    }
    bool getSelectedTrIdC(SessionHandle handle, ReallocFn reallocator, char** buffer) override
    {
        zuerr::ThrowingStatus status;
        return zukronapi_getSelectedTrId(handle, reallocator, buffer, status);
    }
    bool getSelectedTrOffsetNanosC(SessionHandle handle, int64_t* out) override
    {
        zuerr::ThrowingStatus status;
        return zukronapi_getSelectedTrOffsetNanos(handle, out, status);
    }
    void getKronAttrJsonC(SessionHandle handle, const char* kronAttrName, ReallocFn reallocator,
                          char** buffer) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_getKronAttrJson(handle, kronAttrName, reallocator, buffer, status);
    }
    void getKronMetadataJsonC(SessionHandle handle, ReallocFn reallocator, char** buffer) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_getKronMetadataJson(handle, reallocator, buffer, status);
    }
    void getTrAttrJsonC(SessionHandle handle, const char* trId, const char* trAttrName, ReallocFn reallocator,
                        char** buffer) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_getTrAttrJson(handle, trId, trAttrName, reallocator, buffer, status);
    }
    void getTrMetadataJsonC(SessionHandle handle, const char* trId, ReallocFn reallocator,
                            char** buffer) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_getTrMetadataJson(handle, trId, reallocator, buffer, status);
    }
    void setTrAttrC(SessionHandle handle, const char* trId, const char* trAttrName,
                    const char* value) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_setTrAttr(handle, trId, trAttrName, value, status);
    }
    void updateTrFromConfigC(SessionHandle handle, const char* trId) override
    {
        zuerr::ThrowingStatus status;
        zukronapi_updateTrFromConfig(handle, trId, status);
    }
};

class ManagerInterface {
public:
    virtual ~ManagerInterface() = default;
    virtual int32_t getApiVersion() = 0;
    virtual bool getSelectedTrId(std::string& trId) = 0;
    virtual bool getSelectedTrOffsetNanos(int64_t* out) = 0;
    virtual void getKronAttrJson(const std::string& kronAttrName, std::string& json) = 0;
    virtual void getKronMetadataJson(std::string& json) = 0;
    virtual void getTrAttrJson(const std::string& trId, const std::string& trAttrName, std::string& json) = 0;
    virtual void getTrMetadataJson(const std::string& trId, std::string& json) = 0;
    virtual void setTrAttr(const std::string& trId, const std::string& trAttrName,
                           const std::string& value) = 0;
    virtual void restartService() = 0;
    virtual void bringDownService() = 0;
    virtual void bringUpService() = 0;
    virtual void persistConfig() = 0;
    virtual void updateTrFromConfig(const std::string& trId) = 0;
    virtual int32_t adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos) = 0;
};

// One client session: the handle is made for the device name once, in the
// constructor (which throws when the name is not the running service's, and
// then leaves nothing to finalize), and finalized by the destructor. The
// Manager never reconnects. Its fields are written only while it is built, so
// several threads may use one Manager at once.
class Manager : public ManagerInterface {
public:
    Manager(ApiInterface& api, const std::string& device) : api_(&api) { api_->initialize(&handle_, device); }
    ~Manager() override
    {
        if (handle_ != nullptr)
            api_->finalize(handle_);
    }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    int32_t getApiVersion() override { return api_->getApiVersion(); }
    bool getSelectedTrId(std::string& trId) override { return api_->getSelectedTrId(handle_, trId); }
    bool getSelectedTrOffsetNanos(int64_t* out) override
    {
        return api_->getSelectedTrOffsetNanos(handle_, out);
    }
    void getKronAttrJson(const std::string& kronAttrName, std::string& json) override
    {
        api_->getKronAttrJson(handle_, kronAttrName, json);
    }
    void getKronMetadataJson(std::string& json) override { api_->getKronMetadataJson(handle_, json); }
    void getTrAttrJson(const std::string& trId, const std::string& trAttrName, std::string& json) override
    {
        api_->getTrAttrJson(handle_, trId, trAttrName, json);
    }
    void getTrMetadataJson(const std::string& trId, std::string& json) override
    {
        api_->getTrMetadataJson(handle_, trId, json);
    }
    void setTrAttr(const std::string& trId, const std::string& trAttrName, const std::string& value) override
    {
        api_->setTrAttr(handle_, trId, trAttrName, value);
    }
    void restartService() override { api_->restartService(handle_); }
    void bringDownService() override { api_->bringDownService(handle_); }
    void bringUpService() override { api_->bringUpService(handle_); }
    void persistConfig() override { api_->persistConfig(handle_); }
    void updateTrFromConfig(const std::string& trId) override { api_->updateTrFromConfig(handle_, trId); }
    int32_t adjustTime(int64_t trTimeNanos, int64_t tkTimeNanos) override
    {
        return api_->adjustTime(handle_, trTimeNanos, tkTimeNanos);
    }

private:
    ApiInterface* api_;
    SessionHandle handle_ = nullptr;
};

class DeviceIterInterface {
public:
    virtual ~DeviceIterInterface() = default;
    virtual const char* next() = 0;
};

// One walk over the names the device lookup yields; the lookup runs once, in
// the constructor. The texts next() returns stay valid until the DeviceIter is
// destroyed. One thread at a time.
class DeviceIter : public DeviceIterInterface {
public:
    explicit DeviceIter(ApiInterface& api) : api_(&api) { api_->DeviceIter_initialize(&handle_); }
    ~DeviceIter() override { api_->DeviceIter_finalize(handle_); }
    DeviceIter(const DeviceIter&) = delete;
    DeviceIter& operator=(const DeviceIter&) = delete;

    // Null after the last name.
    const char* next() override { return api_->DeviceIter_next(handle_); }

private:
    ApiInterface* api_;
    DeviceIterState* handle_ = nullptr;
};

} // namespace zutempora
