#pragma once

// One COM class for every completion and event handler the web view calls:
// the interface's single Invoke() forwards to a C++ callable. MinGW has no
// WRL, and each handler interface differs only in Invoke's parameters.

#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <utility>

namespace platform::windows_backend {

// The reference count every COM object of ours keeps: AddRef and Release for
// all of `Interfaces` at once, the object deleted with its last reference.
template <class... Interfaces>
class RefCounted : public Interfaces... {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    virtual ~RefCounted() = default;

private:
    std::atomic<ULONG> refs_{1};
};

template <class Interface, class Fn, class Method = decltype(&Interface::Invoke)>
class Handler;

template <class Interface, class Fn, class... Args>
class Handler<Interface, Fn, HRESULT (Interface::*)(Args...)> final : public RefCounted<Interface> {
public:
    Handler(const IID& iid, Fn fn) : iid_(iid), fn_(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    ~Handler() override = default;
    const IID& iid_;
    Fn fn_;
};

// A new handler holding one reference, which the caller gives up once the
// web view has taken its own (HandlerRef does).
template <class Interface, class Fn>
Interface* make_handler(const IID& iid, Fn fn) {
    return new Handler<Interface, Fn>(iid, std::move(fn));
}

}  // namespace platform::windows_backend
