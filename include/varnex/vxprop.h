/* Configuration properties of the Varnex module: named integers and strings
 * read from the thread's or process's set values, the configuration files or
 * the built-in default. All functions return 0 or a status code (VX_E_*). */
#ifndef VARNEX_VXPROP_H
#define VARNEX_VXPROP_H

#include "varnex/vxdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Property types. */
#define VX_PROP_TYPE_INT 0
#define VX_PROP_TYPE_STR 1

/* Mode bits of a property. */
#define VX_PROP_MODE_NO_FILES 1u     /* never read from the files */
#define VX_PROP_MODE_READ_ONLY 2u    /* cannot be set or reset through the interface */
#define VX_PROP_MODE_NO_DEFAULT 4u   /* the lookup fails when no value is found */
#define VX_PROP_MODE_NO_PROCESS 8u   /* no Name(process name) key is looked for */
#define VX_PROP_MODE_COMMON_ONLY 16u /* read from the common file only, no policy lock */
#define VX_PROP_MODE_INSTANCE 32u    /* an instance name is required for reading */
#define VX_PROP_MODE_MAX 63u

/* Configuration file targets. */
#define VX_PROP_TARGET_USER 0    /* $HOME/.Varnex.conf */
#define VX_PROP_TARGET_MACHINE 1 /* /etc/Varnex.conf */
#define VX_PROP_TARGET_POLICY 3  /* /etc/Varnex.policy.conf */
#define VX_PROP_TARGET_COMMON 4  /* /etc/Varnex.common.conf */
#define VX_PROP_TARGET_MAX 4

/* Size of a string value buffer (at most 255 characters and the terminator). */
#define VX_PROP_VALUE_SIZE 256
/* Size of a key or instance name buffer. */
#define VX_PROP_NAME_SIZE 260

/* The instance that stands for the current process name (Name(process)). */
#define VX_PROP_INSTANCE_PROCESS ((const char*)(intptr_t)-1)

/* Definition. group null means "GENERAL"; a null string default means "". */
VX_EXPORT unsigned long vxPropDefineInt(const char* group, const char* name, unsigned int mode,
                                        int defaultValue) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropDefineStr(const char* group, const char* name, unsigned int mode,
                                        const char* defaultValue) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropGetType(const char* name, int* type) VX_NOEXCEPT;

/* Lookup: thread value, process value, files, default. String outputs are
 * buffers of VX_PROP_VALUE_SIZE bytes. */
VX_EXPORT unsigned long vxPropGetInt(const char* name, int* value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropGetStr(const char* name, char* value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropGetExInt(const char* name, const char* instance, int* value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropGetExStr(const char* name, const char* instance, char* value) VX_NOEXCEPT;

/* Process values and the calling thread's values. */
VX_EXPORT unsigned long vxPropSetInt(const char* name, int value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropSetStr(const char* name, const char* value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropSetThreadInt(const char* name, int value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropSetThreadStr(const char* name, const char* value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropReset(const char* name) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropCheckEnable(const char* name) VX_NOEXCEPT;

/* Direct access to one configuration file (modes, set values and the policy
 * lock do not apply). instance: null for the plain key, VX_PROP_INSTANCE_PROCESS
 * for Name(process name), else Name(instance). */
VX_EXPORT unsigned long vxPropReadInt(const char* name, int target, const char* instance,
                                      int* value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropReadStr(const char* name, int target, const char* instance,
                                      char* value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropWriteInt(const char* name, int target, const char* instance,
                                       int value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropWriteStr(const char* name, int target, const char* instance,
                                       const char* value) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropDelete(const char* name, int target, const char* instance) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropCheckWrite(const char* name, int target, const char* instance) VX_NOEXCEPT;
/* instance out: a buffer of VX_PROP_NAME_SIZE bytes. */
VX_EXPORT unsigned long vxPropEnumInstance(const char* group, int target, int index,
                                           char* instance) VX_NOEXCEPT;
VX_EXPORT unsigned long vxPropDeleteInstance(const char* group, int target, const char* instance) VX_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
