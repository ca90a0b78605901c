/* placeholder: replaced by the full header */
#ifndef QZ_VELMO_SDK_H
#define QZ_VELMO_SDK_H
#define QZ_VELMO_API __attribute__((visibility("default")))
#endif
