/*
 * Each instance keeps a copy of the host's struct and a flag telling whether it owns one host
 * reference. Copies add a reference, moves hand the flag over, and reset or destruction releases
 * it once.
 */
#pragma once

// Owning references to the host's script objects: each copy holds one
// reference of the host's count.

#include "HVIEPluginApi.h"

#include <utility>

namespace HV {

template <typename Script>
class ScriptRef {
public:
    ScriptRef() = default;
    explicit ScriptRef(const Script* script)
    {
        // Without addRef or release the reference stays empty, so reset never calls a missing
        // release.
        if (script && script->addRef && script->release) {
            m_script = *script;
            m_script.addRef(m_script.context);
            m_held = true;
        }
    }
    ScriptRef(const ScriptRef& other) : m_script(other.m_script), m_held(other.m_held)
    {
        if (m_held)
            m_script.addRef(m_script.context);
    }
    // Clearing the source's flag keeps the one reference from being released twice.
    ScriptRef(ScriptRef&& other) noexcept : m_script(other.m_script), m_held(std::exchange(other.m_held, false)) {}
    // Copy and swap: the parameter takes the old reference and releases it when it goes out of
    // scope.
    ScriptRef& operator=(ScriptRef other) noexcept
    {
        std::swap(m_script, other.m_script);
        std::swap(m_held, other.m_held);
        return *this;
    }
    ~ScriptRef() { reset(); }

    void reset()
    {
        if (std::exchange(m_held, false))
            m_script.release(m_script.context);
    }
    explicit operator bool() const { return m_held; }
    const Script& operator*() const { return m_script; }
    const Script* operator->() const { return &m_script; }

private:
    Script m_script{};
    bool m_held = false;
};

using ScriptFunctionRef = ScriptRef<HVScriptFunction>;
using ScriptObjectRef = ScriptRef<HVScriptObject>;

} // namespace HV
