// Every interpreter symbol the module refers to, declared weak.
//
// The module's shared object is also the C library: a plain C program may
// link against it or dlopen it with RTLD_NOW, with no libpython anywhere in
// the process. A strong reference to an interpreter symbol would then fail
// to resolve (at link time, or when the object is loaded). Weak references
// resolve to the interpreter's symbols when the object is imported by
// CPython, and to nothing otherwise; the C exports never reach them.
//
// The build includes this header ahead of every source of the module. A
// test fails when the module's object refers to an interpreter symbol that
// is not listed here: add it to the list.
#pragma once

#pragma weak PyByteArray_AsString
#pragma weak PyByteArray_Size
#pragma weak PyByteArray_Type
#pragma weak PyBytes_AsString
#pragma weak PyBytes_AsStringAndSize
#pragma weak PyBytes_FromStringAndSize
#pragma weak PyBytes_Size
#pragma weak PyBytes_Type
#pragma weak PyCMethod_New
#pragma weak PyDict_Next
#pragma weak PyDict_Size
#pragma weak PyErr_Clear
#pragma weak PyErr_ExceptionMatches
#pragma weak PyErr_Fetch
#pragma weak PyErr_Format
#pragma weak PyErr_NewExceptionWithDoc
#pragma weak PyErr_NoMemory
#pragma weak PyErr_NormalizeException
#pragma weak PyErr_Occurred
#pragma weak PyErr_Restore
#pragma weak PyErr_SetObject
#pragma weak PyErr_SetString
#pragma weak PyErr_WriteUnraisable
#pragma weak PyEval_RestoreThread
#pragma weak PyEval_SaveThread
#pragma weak PyExc_BaseException
#pragma weak PyExc_RuntimeError
#pragma weak PyExc_TypeError
#pragma weak PyExc_UnicodeEncodeError
#pragma weak PyExc_ValueError
#pragma weak PyList_Append
#pragma weak PyList_New
#pragma weak PyList_SetItem
#pragma weak PyLong_AsUnsignedLongLong
#pragma weak PyLong_FromUnsignedLongLong
#pragma weak PyModuleDef_Init
#pragma weak PyModule_GetNameObject
#pragma weak PyNumber_Index
#pragma weak PyObject_Call
#pragma weak PyObject_GetAttrString
#pragma weak PyObject_SetAttrString
#pragma weak PyTuple_GetItem
#pragma weak PyTuple_Pack
#pragma weak PyTuple_Size
#pragma weak PyType_GetFlags
#pragma weak PyType_IsSubtype
#pragma weak PyUnicode_AsUTF8String
#pragma weak PyUnicode_CompareWithASCIIString
#pragma weak PyUnicode_FromString
#pragma weak PyUnicode_FromStringAndSize
#pragma weak PyUnicode_ReadChar
#pragma weak PyUnicode_Resize
#pragma weak PyUnicode_Type
#pragma weak Py_DecRef
#pragma weak Py_GetVersion
#pragma weak Py_IncRef
#pragma weak _Py_NoneStruct
