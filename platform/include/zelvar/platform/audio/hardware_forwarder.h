/*
 * Relays each hardware call to another `AudioHardware`, passing the caller's arguments and out
 * pointers straight through and returning the result unchanged. The only state is a reference to
 * that inner object, so object, proc and unit IDs, thread behaviour and the rules on call order
 * are the inner one's. Since the inner object may itself be a forwarder, wrappers can be stacked.
 * Listener, I/O and input callbacks don't come back through these methods: the inner object
 * receives the caller's block or function pointer directly.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "zelvar/platform/audio/core_audio.h"

namespace zelvar::platform::audio {

// An `AudioHardware` that passes every call to an inner one. A wrapper that changes a few calls
// derives from it and overrides only those.
class AudioHardwareForwarder : public AudioHardware {
public:
    // `inner` is borrowed, so it must outlive this object. An argument whose static type is
    // already a forwarder picks the copy constructor instead, giving a second forwarder to the
    // same inner object rather than another layer.
    explicit AudioHardwareForwarder(AudioHardware& inner) : inner_(inner) {}

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) override {
        return inner_.hasProperty(object, address);
    }
    // An override that changes a property's length must change this answer and `getPropertyData`
    // together. With three device IDs the size is 12 bytes; a wrapper that adds a fourth must
    // answer 16, or the caller's buffer has room for only three.
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 std::uint32_t* outSize) override {
        return inner_.getPropertyDataSize(object, address, outSize);
    }
    // `ioSize` carries the buffer's capacity in and the bytes written out, so the caller's own
    // pointer is handed on.
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t* ioSize, void* outData) override {
        return inner_.getPropertyData(object, address, ioSize, outData);
    }
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::uint32_t size, const void* data) override {
        return inner_.setPropertyData(object, address, size, data);
    }
    // Moving the shared pointer keeps the block's identity, which removal matches on. An override
    // that registers a substitute block must keep it and pass that same pointer to
    // `removePropertyListenerBlock`.
    OSStatus addPropertyListenerBlock(AudioObjectID object,
                                      const AudioObjectPropertyAddress& address,
                                      std::shared_ptr<DispatchQueue> queue,
                                      AudioObjectPropertyListenerBlock block) override {
        return inner_.addPropertyListenerBlock(object, address, std::move(queue), std::move(block));
    }
    OSStatus removePropertyListenerBlock(AudioObjectID object,
                                         const AudioObjectPropertyAddress& address,
                                         std::shared_ptr<DispatchQueue> queue,
                                         AudioObjectPropertyListenerBlock block) override {
        return inner_.removePropertyListenerBlock(object, address, std::move(queue),
                                                  std::move(block));
    }

    OSStatus createProcessTap(const TapDescription& description, AudioObjectID* outTap) override {
        return inner_.createProcessTap(description, outTap);
    }
    OSStatus destroyProcessTap(AudioObjectID tap) override { return inner_.destroyProcessTap(tap); }
    OSStatus createAggregateDevice(const json::Value& description,
                                   AudioObjectID* outDevice) override {
        return inner_.createAggregateDevice(description, outDevice);
    }
    OSStatus destroyAggregateDevice(AudioObjectID device) override {
        return inner_.destroyAggregateDevice(device);
    }

    // Captured audio goes from the inner device straight to `block`, so a wrapper that alters or
    // observes samples has to wrap the block here.
    OSStatus createIOProcIDWithBlock(AudioDeviceIOProcID* outProc, AudioObjectID device,
                                     std::shared_ptr<DispatchQueue> queue,
                                     AudioDeviceIOBlock block) override {
        return inner_.createIOProcIDWithBlock(outProc, device, std::move(queue), std::move(block));
    }
    OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc) override {
        return inner_.destroyIOProcID(device, proc);
    }
    OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) override {
        return inner_.deviceStart(device, proc);
    }
    // Returns only after the inner call does, which preserves the guarantee that the proc's block
    // no longer runs afterwards.
    OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) override {
        return inner_.deviceStop(device, proc);
    }

    // Ticks from here are meaningful only with the ratio from `hostTimebase`: at 125/3, 24 ticks
    // are 1000 ns. Overriding either clock call leaves the time stamps passed to callbacks on the
    // inner clock.
    std::uint64_t hostTime() const override { return inner_.hostTime(); }
    HostTimebase hostTimebase() const override { return inner_.hostTimebase(); }

    AudioComponent findNextComponent(AudioComponent after,
                                     const AudioComponentDescription& description) override {
        return inner_.findNextComponent(after, description);
    }
    OSStatus componentInstanceNew(AudioComponent component, AudioUnit* outUnit) override {
        return inner_.componentInstanceNew(component, outUnit);
    }
    OSStatus componentInstanceDispose(AudioUnit unit) override {
        return inner_.componentInstanceDispose(unit);
    }
    OSStatus unitSetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                             AudioUnitElement element, const void* data,
                             std::uint32_t size) override {
        return inner_.unitSetProperty(unit, property, scope, element, data, size);
    }
    OSStatus unitGetProperty(AudioUnit unit, AudioUnitPropertyID property, AudioUnitScope scope,
                             AudioUnitElement element, void* outData,
                             std::uint32_t* ioSize) override {
        return inner_.unitGetProperty(unit, property, scope, element, outData, ioSize);
    }
    OSStatus unitInitialize(AudioUnit unit) override { return inner_.unitInitialize(unit); }
    OSStatus unitUninitialize(AudioUnit unit) override { return inner_.unitUninitialize(unit); }
    OSStatus outputUnitStart(AudioUnit unit) override { return inner_.outputUnitStart(unit); }
    OSStatus outputUnitStop(AudioUnit unit) override { return inner_.outputUnitStop(unit); }
    // Must reach the inner unit synchronously, because the pull is valid only inside the unit's
    // input callback. Work added in an override therefore runs on the device's I/O thread.
    OSStatus unitRender(AudioUnit unit, AudioUnitRenderActionFlags* flags,
                        const AudioTimeStamp* timeStamp, std::uint32_t bus, std::uint32_t frames,
                        AudioBufferList* ioData) override {
        return inner_.unitRender(unit, flags, timeStamp, bus, frames, ioData);
    }

protected:
    // Lets an override pass a call on without re-entering itself through virtual dispatch.
    AudioHardware& inner() const { return inner_; }

private:
    AudioHardware& inner_;
};

}  // namespace zelvar::platform::audio
