/*
 * Provides BSTRs, one-dimensional safe arrays, records and variants, all allocated on the C heap.
 * A BSTR points just past a BstrHeader that holds its byte length. A SAFEARRAY sits inside a
 * SafeArrayBlock that records its element type. HeaderOf and BlockOf step back from the caller's
 * pointer to reach these, so they work only on values allocated here. VariantCopy, VariantClear
 * and the safe-array and record functions call one another to duplicate or release whatever a
 * variant owns. VariantChangeType converts only between numeric types.
 */
#include "platform/OleAuto.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The byte length precedes the characters; keeping it in a header of its
// own keeps the characters aligned for wchar_t.
struct BstrHeader
{
    // Counts bytes, not characters; SysStringLen divides by sizeof(OLECHAR).
    uint32_t byteLength;
};
const size_t BSTR_HEADER_SIZE = sizeof(BstrHeader);
// Checked before allocating, so the length fits byteLength and the block size cannot wrap.
const uint32_t MAX_BSTR_BYTES = 0x7ffffff0u;

BstrHeader* HeaderOf(BSTR bstr)
{
    return reinterpret_cast<BstrHeader*>(reinterpret_cast<char*>(bstr) - BSTR_HEADER_SIZE);
}

// When data is null the characters are zero-filled. For 3 bytes the block holds the header, 3
// bytes and two OLECHARs, and the terminator starts at byte 3 of the characters.
BSTR AllocBytes(const void* data, size_t bytes)
{
    if (bytes > MAX_BSTR_BYTES)
        return nullptr;
    // Room for a terminating wide NUL even when the byte count is odd.
    char* block = static_cast<char*>(std::malloc(BSTR_HEADER_SIZE + bytes + sizeof(OLECHAR) * 2));
    if (block == nullptr)
        return nullptr;
    reinterpret_cast<BstrHeader*>(block)->byteLength = static_cast<uint32_t>(bytes);
    char* chars = block + BSTR_HEADER_SIZE;
    if (data != nullptr)
        std::memcpy(chars, data, bytes);
    else
        std::memset(chars, 0, bytes);
    std::memset(chars + bytes, 0, sizeof(OLECHAR) * 2);
    // Callers get the characters, not the block; SysFreeString steps back to the header to free
    // it.
    return reinterpret_cast<BSTR>(chars);
}

// Safe arrays keep their element type just before the platform's structure.
struct SafeArrayBlock
{
    VARTYPE vt;
    SAFEARRAY array;
};

// Valid only for arrays made by SafeArrayCreate.
SafeArrayBlock* BlockOf(SAFEARRAY* psa)
{
    return reinterpret_cast<SafeArrayBlock*>(reinterpret_cast<char*>(psa) - offsetof(SafeArrayBlock, array));
}

// Zero marks a type these arrays cannot hold. SafeArrayCreate then fails and VariantCopyInd
// returns DISP_E_BADVARTYPE.
ULONG ElementSize(VARTYPE vt)
{
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
        return 4;
    case VT_R8:
        return 8;
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

// Other element types own nothing, so only BSTR and VARIANT elements are released.
void ClearElements(SAFEARRAY* psa, VARTYPE vt)
{
    ULONG count = psa->rgsabound[0].cElements;
    if (vt == VT_BSTR) {
        BSTR* items = static_cast<BSTR*>(psa->pvData);
        for (ULONG i = 0; i < count; ++i) {
            SysFreeString(items[i]);
            items[i] = nullptr;
        }
    } else if (vt == VT_VARIANT) {
        VARIANT* items = static_cast<VARIANT*>(psa->pvData);
        for (ULONG i = 0; i < count; ++i)
            VariantClear(&items[i]);
    }
}

// Reads only the first index, because every array here has one dimension. The subtraction is done
// in 64 bits so that extreme bounds cannot wrap. With lower bound 1 and 3 elements, index 3 gives
// offset 2, while indexes 0 and 4 fail.
bool IndexToOffset(SAFEARRAY* psa, const LONG* rgIndices, ULONG* offset)
{
    if (psa == nullptr || rgIndices == nullptr)
        return false;
    LONG lower = psa->rgsabound[0].lLbound;
    int64_t index = static_cast<int64_t>(rgIndices[0]) - lower;
    if (index < 0 || index >= static_cast<int64_t>(psa->rgsabound[0].cElements))
        return false;
    *offset = static_cast<ULONG>(index);
    return true;
}

// As a source, VT_EMPTY counts as the number 0, but VariantChangeType refuses it as a target.
bool IsNumeric(VARTYPE vt)
{
    switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_EMPTY:
        return true;
    default:
        return false;
    }
}

// A true VT_BOOL reads as -1, the numeric value of VARIANT_TRUE.
double NumericValue(const VARIANT& v)
{
    switch (v.vt) {
    case VT_I1:
        return v.cVal;
    case VT_UI1:
        return v.bVal;
    case VT_I2:
        return v.iVal;
    case VT_UI2:
        return v.uiVal;
    case VT_I4:
        return v.lVal;
    case VT_UI4:
        return v.ulVal;
    case VT_INT:
        return v.intVal;
    case VT_UINT:
        return v.uintVal;
    case VT_R4:
        return v.fltVal;
    case VT_R8:
        return v.dblVal;
    case VT_BOOL:
        return v.boolVal != VARIANT_FALSE ? -1 : 0;
    default:
        return 0;
    }
}

// Compares as doubles; for float, lowest() is the negative of max().
template <class T>
bool Fits(double value)
{
    return value >= static_cast<double>(std::numeric_limits<T>::lowest()) &&
           value <= static_cast<double>(std::numeric_limits<T>::max());
}

// Integers take the value rounded to the nearest, as automation does.
HRESULT StoreNumeric(VARIANT* dest, double value, VARTYPE vt)
{
    // nearbyint follows the current rounding mode, which by default rounds halves to even. So 2.5
    // gives 2, 255.5 gives 256 and overflows VT_UI1, and -0.4 gives -0, which fits.
    double rounded = std::nearbyint(value);
    switch (vt) {
    case VT_I1:
        if (!Fits<int8_t>(rounded))
            return DISP_E_OVERFLOW;
        dest->cVal = static_cast<CHAR>(rounded);
        break;
    case VT_UI1:
        if (!Fits<uint8_t>(rounded))
            return DISP_E_OVERFLOW;
        dest->bVal = static_cast<BYTE>(rounded);
        break;
    case VT_I2:
        if (!Fits<int16_t>(rounded))
            return DISP_E_OVERFLOW;
        dest->iVal = static_cast<SHORT>(rounded);
        break;
    case VT_UI2:
        if (!Fits<uint16_t>(rounded))
            return DISP_E_OVERFLOW;
        dest->uiVal = static_cast<USHORT>(rounded);
        break;
    case VT_I4:
    case VT_INT:
        if (!Fits<int32_t>(rounded))
            return DISP_E_OVERFLOW;
        dest->lVal = static_cast<LONG>(rounded);
        break;
    case VT_UI4:
    case VT_UINT:
        if (!Fits<uint32_t>(rounded))
            return DISP_E_OVERFLOW;
        dest->ulVal = static_cast<ULONG>(rounded);
        break;
    case VT_R4:
        // Floats take the unrounded value. Infinities and NaN pass through; only finite values
        // outside float's range overflow.
        if (std::isfinite(value) && !Fits<float>(value))
            return DISP_E_OVERFLOW;
        dest->fltVal = static_cast<FLOAT>(value);
        break;
    case VT_R8:
        dest->dblVal = value;
        break;
    case VT_BOOL:
        // Any nonzero value is true without rounding, so 0.2 gives VARIANT_TRUE.
        dest->boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    default:
        return DISP_E_TYPEMISMATCH;
    }
    // vt is set only after a value has been stored, so on failure the destination's type is left
    // untouched.
    dest->vt = vt;
    return S_OK;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* psz)
{
    if (psz == nullptr)
        return nullptr;
    return AllocBytes(psz, std::wcslen(psz) * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch)
{
    // Checked before multiplying so that cch * sizeof(OLECHAR) cannot overflow.
    if (cch > MAX_BSTR_BYTES / sizeof(OLECHAR))
        return nullptr;
    return AllocBytes(pch, static_cast<size_t>(cch) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(const char* psz, UINT len)
{
    // The length is in bytes and may be odd.
    return AllocBytes(psz, len);
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz)
{
    if (pbstr == nullptr)
        return FALSE;
    // Makes the new string before freeing the old one, so on failure *pbstr keeps its value. A
    // null psz frees *pbstr, sets it to null and returns TRUE.
    BSTR copy = SysAllocString(psz);
    if (copy == nullptr && psz != nullptr)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = copy;
    return TRUE;
}

void SysFreeString(BSTR bstr)
{
    if (bstr != nullptr)
        std::free(HeaderOf(bstr));
}

UINT SysStringLen(BSTR bstr)
{
    // Drops any odd byte left over: with a 2-byte OLECHAR, 5 bytes count as 2 characters.
    return bstr == nullptr ? 0 : HeaderOf(bstr)->byteLength / sizeof(OLECHAR);
}

UINT SysStringByteLen(BSTR bstr)
{
    return bstr == nullptr ? 0 : HeaderOf(bstr)->byteLength;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound)
{
    ULONG size = ElementSize(vt);
    if (cDims != 1 || rgsabound == nullptr || size == 0)
        return nullptr;
    // calloc leaves cLocks at 0, BSTR elements null and VARIANT elements zeroed, which is
    // VT_EMPTY.
    auto* block = static_cast<SafeArrayBlock*>(std::calloc(1, sizeof(SafeArrayBlock)));
    if (block == nullptr)
        return nullptr;
    block->vt = vt;
    SAFEARRAY* psa = &block->array;
    psa->cDims = 1;
    psa->fFeatures = FADF_HAVEVARTYPE | (vt == VT_BSTR ? FADF_BSTR : 0) | (vt == VT_VARIANT ? FADF_VARIANT : 0);
    psa->cbElements = size;
    psa->rgsabound[0] = rgsabound[0];
    ULONG count = rgsabound[0].cElements;
    // An empty array keeps pvData null.
    if (count > 0) {
        psa->pvData = std::calloc(count, size);
        if (psa->pvData == nullptr) {
            std::free(block);
            return nullptr;
        }
    }
    return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements)
{
    // SAFEARRAYBOUND lists the count first, then the lower bound.
    SAFEARRAYBOUND bound = {cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa)
{
    if (psa == nullptr)
        return S_OK;
    // Refuses a locked array and leaves it intact. Otherwise the owned elements are released
    // before the data and the block.
    if (psa->cLocks > 0)
        return DISP_E_ARRAYISLOCKED;
    ClearElements(psa, BlockOf(psa)->vt);
    std::free(psa->pvData);
    std::free(BlockOf(psa));
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut)
{
    if (ppsaOut == nullptr)
        return E_INVALIDARG;
    *ppsaOut = nullptr;
    // A null source gives S_OK with *ppsaOut set to null.
    if (psa == nullptr)
        return S_OK;
    VARTYPE vt = BlockOf(psa)->vt;
    SAFEARRAY* copy = SafeArrayCreate(vt, 1, psa->rgsabound);
    if (copy == nullptr)
        return E_OUTOFMEMORY;
    ULONG count = psa->rgsabound[0].cElements;
    if (vt == VT_BSTR) {
        BSTR* from = static_cast<BSTR*>(psa->pvData);
        BSTR* to = static_cast<BSTR*>(copy->pvData);
        for (ULONG i = 0; i < count; ++i) {
            if (from[i] == nullptr)
                continue;
            // Copies by byte length, so embedded NULs and odd lengths survive. On failure,
            // destroying the copy frees the strings already made.
            to[i] = SysAllocStringByteLen(reinterpret_cast<const char*>(from[i]), SysStringByteLen(from[i]));
            if (to[i] == nullptr) {
                SafeArrayDestroy(copy);
                return E_OUTOFMEMORY;
            }
        }
    } else if (vt == VT_VARIANT) {
        VARIANT* from = static_cast<VARIANT*>(psa->pvData);
        VARIANT* to = static_cast<VARIANT*>(copy->pvData);
        for (ULONG i = 0; i < count; ++i) {
            HRESULT hr = VariantCopy(&to[i], &from[i]);
            if (FAILED(hr)) {
                SafeArrayDestroy(copy);
                return hr;
            }
        }
    } else if (count > 0) {
        std::memcpy(copy->pvData, psa->pvData, static_cast<size_t>(count) * psa->cbElements);
    }
    *ppsaOut = copy;
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa)
{
    if (psa == nullptr)
        return E_INVALIDARG;
    // Only a counter; SafeArrayDestroy refuses while it is above zero.
    ++psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa)
{
    // Refuses an unlock with no matching lock instead of letting the counter wrap.
    if (psa == nullptr || psa->cLocks == 0)
        return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData)
{
    if (psa == nullptr || ppvData == nullptr)
        return E_INVALIDARG;
    // Access counts as a lock, so every call needs a matching SafeArrayUnaccessData before the
    // array can be destroyed.
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa)
{
    return SafeArrayUnlock(psa);
}

UINT SafeArrayGetDim(SAFEARRAY* psa)
{
    return psa == nullptr ? 0 : psa->cDims;
}

UINT SafeArrayGetElemsize(SAFEARRAY* psa)
{
    return psa == nullptr ? 0 : psa->cbElements;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound)
{
    if (psa == nullptr || plLbound == nullptr)
        return E_INVALIDARG;
    if (nDim != 1)
        return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound)
{
    if (psa == nullptr || plUbound == nullptr)
        return E_INVALIDARG;
    if (nDim != 1)
        return DISP_E_BADINDEX;
    *plUbound = static_cast<LONG>(psa->rgsabound[0].lLbound + static_cast<int64_t>(psa->rgsabound[0].cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt)
{
    if (psa == nullptr || pvt == nullptr)
        return E_INVALIDARG;
    *pvt = BlockOf(psa)->vt;
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv)
{
    ULONG index = 0;
    if (pv == nullptr || !IndexToOffset(psa, rgIndices, &index))
        return psa == nullptr || pv == nullptr ? E_INVALIDARG : DISP_E_BADINDEX;
    VARTYPE vt = BlockOf(psa)->vt;
    char* item = static_cast<char*>(psa->pvData) + static_cast<size_t>(index) * psa->cbElements;
    // The caller receives its own copy and must free it. A null element gives a null BSTR.
    if (vt == VT_BSTR) {
        BSTR source = *reinterpret_cast<BSTR*>(item);
        BSTR copy = nullptr;
        if (source != nullptr) {
            copy = SysAllocStringByteLen(reinterpret_cast<const char*>(source), SysStringByteLen(source));
            if (copy == nullptr)
                return E_OUTOFMEMORY;
        }
        *static_cast<BSTR*>(pv) = copy;
        return S_OK;
    }
    if (vt == VT_VARIANT) {
        // pv is reinitialized, not cleared, so whatever it held is overwritten without being
        // released.
        VariantInit(static_cast<VARIANT*>(pv));
        return VariantCopy(static_cast<VARIANT*>(pv), reinterpret_cast<VARIANT*>(item));
    }
    std::memcpy(pv, item, psa->cbElements);
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv)
{
    ULONG index = 0;
    if (!IndexToOffset(psa, rgIndices, &index))
        return psa == nullptr ? E_INVALIDARG : DISP_E_BADINDEX;
    VARTYPE vt = BlockOf(psa)->vt;
    char* item = static_cast<char*>(psa->pvData) + static_cast<size_t>(index) * psa->cbElements;
    if (vt == VT_BSTR) {
        // For BSTR arrays, pv is the string itself rather than a pointer to one, and it may be
        // null. The old element is freed only after the copy exists.
        BSTR source = static_cast<BSTR>(pv);
        BSTR copy = nullptr;
        if (source != nullptr) {
            copy = SysAllocStringByteLen(reinterpret_cast<const char*>(source), SysStringByteLen(source));
            if (copy == nullptr)
                return E_OUTOFMEMORY;
        }
        SysFreeString(*reinterpret_cast<BSTR*>(item));
        *reinterpret_cast<BSTR*>(item) = copy;
        return S_OK;
    }
    if (pv == nullptr)
        return E_INVALIDARG;
    // VariantCopy clears the slot's previous value first.
    if (vt == VT_VARIANT)
        return VariantCopy(reinterpret_cast<VARIANT*>(item), static_cast<VARIANT*>(pv));
    std::memcpy(item, pv, psa->cbElements);
    return S_OK;
}

// Frees the BSTR fields, then zeroes the whole record, so other field types are reset without any
// release.
void RecordClear(const RecordInfo* info, void* record)
{
    if (info == nullptr || record == nullptr)
        return;
    for (ULONG i = 0; i < info->fieldCount; ++i) {
        if (info->fields[i].vt == VT_BSTR) {
            BSTR* field = reinterpret_cast<BSTR*>(static_cast<char*>(record) + info->fields[i].offset);
            SysFreeString(*field);
        }
    }
    std::memset(record, 0, info->size);
}

HRESULT RecordCopy(const RecordInfo* info, const void* source, void* dest)
{
    if (info == nullptr || source == nullptr || dest == nullptr)
        return E_INVALIDARG;
    // Starts as a byte copy, then replaces each BSTR field with a string of its own.
    std::memcpy(dest, source, info->size);
    for (ULONG i = 0; i < info->fieldCount; ++i) {
        if (info->fields[i].vt != VT_BSTR)
            continue;
        BSTR* field = reinterpret_cast<BSTR*>(static_cast<char*>(dest) + info->fields[i].offset);
        if (*field == nullptr)
            continue;
        BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(*field), SysStringByteLen(*field));
        *field = copy;
        if (copy == nullptr) {
            // Strings not copied yet still belong to the source.
            for (ULONG j = i + 1; j < info->fieldCount; ++j) {
                if (info->fields[j].vt == VT_BSTR)
                    *reinterpret_cast<BSTR*>(static_cast<char*>(dest) + info->fields[j].offset) = nullptr;
            }
            // The failed field is already null and later fields were cleared above, so RecordClear
            // frees only the strings this call made.
            RecordClear(info, dest);
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

void VariantInit(VARIANTARG* pvarg)
{
    if (pvarg == nullptr)
        return;
    // Zeroes every byte so that no stale pointer stays in the union.
    std::memset(pvarg, 0, sizeof(VARIANT));
    pvarg->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANTARG* pvarg)
{
    if (pvarg == nullptr)
        return E_INVALIDARG;
    VARTYPE vt = pvarg->vt;
    // A by-reference variant owns nothing, so only its type is reset.
    if ((vt & VT_BYREF) == 0) {
        if (vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            // If the array is locked, the variant stays as it was and the error is returned.
            if (FAILED(hr))
                return hr;
        } else {
            switch (vt) {
            case VT_BSTR:
                SysFreeString(pvarg->bstrVal);
                break;
            case VT_UNKNOWN:
            case VT_DISPATCH:
                if (pvarg->punkVal != nullptr)
                    pvarg->punkVal->Release();
                break;
            case VT_RECORD:
                if (pvarg->pvRecord != nullptr) {
                    RecordClear(pvarg->pRecInfo, pvarg->pvRecord);
                    std::free(pvarg->pvRecord);
                }
                break;
            default:
                break;
            }
        }
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc)
{
    if (pvargDest == nullptr || pvargSrc == nullptr)
        return E_INVALIDARG;
    // Copying onto itself does nothing, because clearing first would destroy the source.
    if (pvargDest == pvargSrc)
        return S_OK;
    // Clears the destination first, so if copying fails later it is left VT_EMPTY rather than
    // holding its old value.
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr))
        return hr;
    // Starts as a bitwise copy, which is enough for scalars and by-reference pointers. Whatever
    // the source owns is replaced with a duplicate below.
    VARIANT copy = *pvargSrc;
    VARTYPE vt = pvargSrc->vt;
    if ((vt & VT_BYREF) == 0) {
        if (vt & VT_ARRAY) {
            hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
        } else if (vt == VT_BSTR) {
            if (pvargSrc->bstrVal != nullptr) {
                copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(pvargSrc->bstrVal),
                                                     SysStringByteLen(pvargSrc->bstrVal));
                if (copy.bstrVal == nullptr)
                    hr = E_OUTOFMEMORY;
            }
        } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            if (copy.punkVal != nullptr)
                copy.punkVal->AddRef();
        } else if (vt == VT_RECORD) {
            if (pvargSrc->pvRecord != nullptr && pvargSrc->pRecInfo != nullptr) {
                copy.pvRecord = std::malloc(pvargSrc->pRecInfo->size);
                if (copy.pvRecord == nullptr)
                    hr = E_OUTOFMEMORY;
                else if (FAILED(hr = RecordCopy(pvargSrc->pRecInfo, pvargSrc->pvRecord, copy.pvRecord)))
                    std::free(copy.pvRecord);
            } else if (pvargSrc->pvRecord != nullptr) {
                // A record without its info cannot be sized, so it cannot be copied.
                hr = DISP_E_BADVARTYPE;
            }
        }
    }
    if (FAILED(hr))
        return hr;
    *pvargDest = copy;
    return S_OK;
}

// Dereferences one level. The temporary value borrows the pointed-to data and VariantCopy
// duplicates it, so the temporary is never cleared.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc)
{
    if (pvarDest == nullptr || pvargSrc == nullptr)
        return E_INVALIDARG;
    if ((pvargSrc->vt & VT_BYREF) == 0)
        return VariantCopy(pvarDest, pvargSrc);
    VARIANT value;
    VariantInit(&value);
    VARTYPE vt = pvargSrc->vt & ~VT_BYREF;
    if (pvargSrc->byref == nullptr)
        return E_INVALIDARG;
    if (vt == VT_VARIANT)
        return VariantCopyInd(pvarDest, pvargSrc->pvarVal);
    if (vt & VT_ARRAY) {
        value.parray = *pvargSrc->pparray;
    } else if (vt == VT_RECORD) {
        value.pvRecord = pvargSrc->pvRecord;
        value.pRecInfo = pvargSrc->pRecInfo;
    } else {
        // Copies scalars into the union through lVal. Interfaces take a pointer's size and a BSTR
        // takes its own size, after which VariantCopy adds a reference or duplicates the string.
        ULONG size = vt == VT_UNKNOWN || vt == VT_DISPATCH ? sizeof(void*) : ElementSize(vt);
        if (size == 0)
            return DISP_E_BADVARTYPE;
        std::memcpy(&value.lVal, pvargSrc->byref, size);
    }
    value.vt = vt;
    return VariantCopy(pvarDest, &value);
}

// Ignores the flags argument. The same type is copied as is. A by-reference source is dereferenced
// into a temporary, converted, and the temporary cleared. Otherwise only numeric types convert.
// The result is built separately, so the destination is replaced only on success. VT_R8 2.5 to
// VT_I4 gives 2, while 300 to VT_UI1 returns DISP_E_OVERFLOW and leaves the destination as it was.
HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT, VARTYPE vt)
{
    if (pvargDest == nullptr || pvarSrc == nullptr)
        return E_INVALIDARG;
    if (pvarSrc->vt == vt)
        return VariantCopy(pvargDest, pvarSrc);
    if (pvarSrc->vt & VT_BYREF) {
        VARIANT value;
        VariantInit(&value);
        HRESULT hr = VariantCopyInd(&value, pvarSrc);
        if (SUCCEEDED(hr))
            hr = VariantChangeType(pvargDest, &value, 0, vt);
        VariantClear(&value);
        return hr;
    }
    if (!IsNumeric(pvarSrc->vt) || !IsNumeric(vt) || vt == VT_EMPTY)
        return DISP_E_TYPEMISMATCH;
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = StoreNumeric(&result, NumericValue(*pvarSrc), vt);
    if (FAILED(hr))
        return hr;
    // Releases what the destination owned only after the conversion has succeeded.
    hr = VariantClear(pvargDest);
    if (FAILED(hr))
        return hr;
    *pvargDest = result;
    return S_OK;
}
