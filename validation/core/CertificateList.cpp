/*
 * Keeps certificates in a singly linked list, with each node and its copy of the bytes allocated
 * as one block so that one FreeMemory releases both.
 */
#include "validation/core/CertificateList.h"

#include <cstring>

#include "validation/core/BoundedText.h"

namespace validation {

bool AppendCertificate(CertificateList* list, const uint8_t* der, uint64_t size)
{
    // The size bound keeps the sum below from wrapping, which would allocate a block too small for
    // the copy.
    if (!list || (!der && size != 0) || size > SIZE_MAX - sizeof(CertificateNode))
        return false;
    auto* node = static_cast<CertificateNode*>(AllocMemory(sizeof(CertificateNode) + static_cast<size_t>(size)));
    if (!node)
        return false;
    node->next = nullptr;
    node->size = size;
    node->der = reinterpret_cast<uint8_t*>(node + 1);
    if (size != 0)
        std::memcpy(node->der, der, static_cast<size_t>(size));
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    ++list->count;
    return true;
}

void FreeCertificateList(CertificateList* list)
{
    if (!list)
        return;
    for (CertificateNode* node = list->first; node;) {
        // The link has to be read before the node that holds it is freed.
        CertificateNode* next = node->next;
        FreeMemory(node);
        node = next;
    }
    *list = CertificateList{};
}

}  // namespace validation
