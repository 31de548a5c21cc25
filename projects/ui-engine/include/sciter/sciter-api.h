/*
 * The engine's function table: the only way a program reaches sciter.dll.
 *
 * The library exports one function, "SciterAPI" (plain C, cdecl, no
 * decoration), which returns a pointer to a table that lives as long as the
 * library is loaded. Every operation of the engine is a member of that table.
 *
 * Conventions of the whole table:
 * - Text is UTF-16 (WCHAR), like the Windows API, except the names given to
 *   SciterAtomValue and the interface names of the object protocol, which are
 *   plain ASCII.
 * - The table only grows: new members are appended, so a caller checks
 *   `size` (the engine's sizeof of the table) before it touches a member that
 *   an older engine may lack. `version` is SCITER_API_VERSION of the engine.
 * - Threads: all windows, pages and script of the engine live on the thread
 *   that called SciterExec(SCITER_APP_INIT) (the window thread). Window and
 *   archive operations must be called there. The value operations may be
 *   called on any thread (see the value section); ValueInvoke called on
 *   another thread does not run script there: it posts the call to the window
 *   thread and returns at once (see ValueInvoke).
 * - Ownership: a VALUE is owned by whoever initialised it and must be given
 *   back with ValueClear. Pointers the engine hands out (string data, archive
 *   items) are borrowed; the lifetime of each is stated with its operation.
 */
#ifndef QUORRA_SCITER_API_H
#define QUORRA_SCITER_API_H

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SCITER_API_VERSION 1u

/* Name of the library's one export. */
#define SCITER_API_EXPORT_NAME "SciterAPI"

typedef void* HELEMENT;   /* an element of a page; only handed back to the engine */
typedef void* HSARCHIVE;  /* an open archive */
typedef uint64_t som_atom_t;

/* ------------------------------------------------------------------------ */
/* Values                                                                    */
/* ------------------------------------------------------------------------ */

/* A script value. Its fields are the engine's own; callers only pass its
 * address. A zero-filled VALUE is undefined, which is what ValueInit makes. */
typedef struct VALUE {
  UINT t;
  UINT u;
  uint64_t d;
} VALUE;

/* Types, as ValueType reports them. */
enum VALUE_TYPE {
  T_UNDEFINED = 0,
  T_NULL = 1,
  T_BOOL = 2,     /* ValueIntData reads it as 0 or 1 */
  T_INT = 3,      /* 32-bit signed */
  T_FLOAT = 4,    /* double */
  T_STRING = 5,   /* UTF-16, see the units */
  T_ARRAY = 6,    /* elements by index 0..n-1 */
  T_MAP = 7,      /* key -> value pairs in insertion order; keys are values (usually strings) */
  T_FUNCTION = 8, /* a script function: ValueInvoke calls it */
  T_OBJECT = 9,   /* a script object: enumerable and readable like a map */
  T_ASSET = 10    /* a native object published through the object protocol */
};

/* Units of T_STRING. An error string is what a native method answers
 * instead of a result when it failed: the engine raises it in script as an
 * Error whose message is the string. */
enum VALUE_UNIT_STRING {
  UT_STRING_PLAIN = 0,
  UT_STRING_ERROR = 1
};

/* Results of the value operations. */
enum VALUE_RESULT {
  HV_OK = 0,
  HV_BAD_PARAMETER = 1,    /* null pointer, index out of range, not callable */
  HV_INCOMPATIBLE_TYPE = 2,/* the value holds no data of the asked kind */
  HV_POSTED = 3            /* ValueInvoke from another thread: queued for the window thread */
};

/* How ValueToString converts. */
enum VALUE_STRING_CVT_TYPE {
  CVT_SIMPLE = 0  /* the text script's String(v) gives: 5 -> "5", true -> "true", undefined -> "" */
};

/* Called once per element by ValueEnumElements: for an array the key is the
 * index as T_INT, for a map or object the key as stored. Answer FALSE to stop.
 * The key and value are borrowed for the call only. */
typedef BOOL KeyValueCallback(void* param, const VALUE* key, const VALUE* val);

/* ------------------------------------------------------------------------ */
/* Object protocol: native objects that script can hold                      */
/* ------------------------------------------------------------------------ */

/* The interface name every native object answers to in asset_get_interface. */
#define SOM_ASSET_INTERFACE_NAME "quorra.som.asset"

struct som_asset_class_t;
struct som_passport_t;

/* The record the engine is given for a native object and hands back to its
 * entry points. The object's class table is its only field. */
typedef struct som_asset_t {
  const struct som_asset_class_t* isa;
} som_asset_t;

/* Entry points the engine calls on a native object. Reference counting is the
 * object's own: the engine takes a reference for as long as it holds the
 * object (while it is published, while a script value refers to it) and
 * releases it afterwards; the object deletes itself when its count falls to 0.
 * The engine calls these on the window thread, except add_ref and release,
 * which may come from any thread that copies or clears a T_ASSET value. */
typedef struct som_asset_class_t {
  long (*asset_add_ref)(som_asset_t* thing);       /* returns the new count */
  long (*asset_release)(som_asset_t* thing);       /* returns the new count */
  /* name: an interface name; on a known name answers TRUE and, when out is
   * not null, stores the object there with one reference added. */
  long (*asset_get_interface)(som_asset_t* thing, const char* name, void** out);
  /* The object's script-visible members, or null for none. The passport must
   * stay valid for as long as the object lives. */
  struct som_passport_t* (*asset_get_passport)(som_asset_t* thing);
} som_asset_class_t;

/* A method: argv holds exactly `params` values of the passport entry (the
 * engine fills the arguments the script did not pass with undefined and drops
 * surplus ones). The result slot starts undefined. Answer TRUE when handled;
 * FALSE makes the engine raise "native method failed" in script. An error
 * string in the result slot is raised in script as an Error. */
typedef BOOL som_method_t(som_asset_t* thing, UINT argc, const VALUE* argv, VALUE* result);
/* A getter: stores the property's value (or an error string) in the slot. */
typedef BOOL som_getter_t(som_asset_t* thing, VALUE* result);
/* A setter: gets the assigned value. Answer FALSE to refuse the assignment;
 * an error string left in the slot then becomes the message of the Error the
 * engine raises in script, otherwise the message is "property assignment failed". */
typedef BOOL som_setter_t(som_asset_t* thing, VALUE* value);

typedef struct som_method_def_t {
  som_atom_t name;
  size_t params;
  som_method_t* func;
} som_method_def_t;

typedef struct som_property_def_t {
  som_atom_t name;
  som_getter_t* getter;
  som_setter_t* setter; /* null: read-only */
} som_property_def_t;

typedef struct som_passport_t {
  uint64_t flags;      /* 0; reserved */
  som_atom_t name;     /* the class name; a published global goes by it */
  const som_method_def_t* methods;
  size_t n_methods;
  const som_property_def_t* properties;
  size_t n_properties;
} som_passport_t;

/* ------------------------------------------------------------------------ */
/* Windows, hosts, events                                                    */
/* ------------------------------------------------------------------------ */

/* Process-wide options (SciterSetOption with a null window, before any window). */
enum SCITER_RT_OPTIONS {
  SCITER_SET_SCRIPT_RUNTIME_FEATURES = 8, /* ALLOW_* flags */
  SCITER_SET_GFX_LAYER = 9,               /* accepted; this engine always draws with GDI */
  SCITER_SET_UX_THEMING = 11,             /* 1: native controls use the visual styles */
  SCITER_SET_PX_AS_DIP = 16               /* 1: CSS px are device-independent pixels */
};

enum SCRIPT_RUNTIME_FEATURES {
  ALLOW_FILE_IO = 0x1,
  ALLOW_SOCKET_IO = 0x2,
  ALLOW_EVAL = 0x4,
  ALLOW_SYSINFO = 0x8
};

enum GFX_LAYER {
  GFX_LAYER_GDI = 1,
  GFX_LAYER_WARP = 2
};

/* SciterExec commands. */
enum SCITER_APP_CMD {
  SCITER_APP_STOP = 0,     /* p1: quit code; ends the running loop (window thread) */
  SCITER_APP_RUN = 1,      /* runs the message loop until the main window closes or STOP;
                              returns the quit code */
  SCITER_APP_INIT = 2,     /* p1: argument count, p2: const WCHAR* const* arguments;
                              the calling thread becomes the window thread. The engine
                              copies the arguments. Returns non-zero on success. */
  SCITER_APP_SHUTDOWN = 3  /* destroys the windows left, frees the script heap; after it
                              no callback of the engine (debug output included) runs */
};

/* SciterCreateWindow flags. */
enum SCITER_CREATE_WINDOW_FLAGS {
  SW_CHILD = 0x1,
  SW_TITLEBAR = 0x2,
  SW_RESIZEABLE = 0x4,
  SW_CONTROLS = 0x10,       /* minimize and maximize boxes */
  SW_MAIN = 0x80,           /* closing it ends SCITER_APP_RUN */
  SW_ENABLE_DEBUG = 0x200   /* accepted; no inspector in this engine */
};

/* SciterWindowExec commands and states. */
enum SCITER_WINDOW_CMD {
  SCITER_WINDOW_SET_STATE = 1  /* p1: a SCITER_WINDOW_STATE */
};

enum SCITER_WINDOW_STATE {
  SCITER_WINDOW_STATE_CLOSED = 0,
  SCITER_WINDOW_STATE_SHOWN = 1,
  SCITER_WINDOW_STATE_MINIMIZED = 2,
  SCITER_WINDOW_STATE_MAXIMIZED = 3,
  SCITER_WINDOW_STATE_HIDDEN = 4
};

/* Gets every message of the window before the engine does. Setting *handled
 * to TRUE makes the answer final; otherwise the engine processes the message. */
typedef LRESULT SciterWindowDelegate(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                     void* param, BOOL* handled);

/* Host notifications (SciterSetCallback). */
enum SCITER_CALLBACK_CODE {
  SC_LOAD_DATA = 1,
  SC_DATA_LOADED = 2,
  SC_ATTACH_BEHAVIOR = 4,
  SC_ENGINE_DESTROYED = 5,
  SC_POSTED_NOTIFICATION = 6,
  SC_GRAPHICS_CRITICAL_FAILURE = 7
};

/* Answers to SC_LOAD_DATA. */
enum SC_LOAD_DATA_RETURN_CODES {
  LOAD_OK = 0,      /* data given with SciterDataReady during the call, or the engine loads it */
  LOAD_DISCARD = 1  /* no data: the resource counts as missing */
};

typedef struct SCITER_CALLBACK_NOTIFICATION {
  UINT code;
  HWND hwnd;
} SCITER_CALLBACK_NOTIFICATION;

/* SC_LOAD_DATA: the page needs the resource at uri. The host may call
 * SciterDataReady(hwnd, uri, ...) during the notification; otherwise the
 * engine loads "file:" URLs and paths itself and treats others as missing. */
typedef struct SCN_LOAD_DATA {
  UINT code;
  HWND hwnd;
  LPCWSTR uri;          /* valid during the call */
  UINT data_type;       /* SciterResourceType */
} SCN_LOAD_DATA;

/* SC_DATA_LOADED: what was loaded for uri (bytes valid during the call). */
typedef struct SCN_DATA_LOADED {
  UINT code;
  HWND hwnd;
  LPCWSTR uri;
  const BYTE* data;
  UINT data_size;
  UINT data_type;
  UINT status;          /* 0: loaded, otherwise missing */
} SCN_DATA_LOADED;

/* Answer TRUE when the event was consumed. tag is what was given at attach. */
typedef BOOL ElementEventProc(void* tag, HELEMENT he, UINT evtg, void* prms);

/* SC_ATTACH_BEHAVIOR: an element asks for a named native behaviour. This
 * engine has none of its own; a host may attach an element procedure. */
typedef struct SCN_ATTACH_BEHAVIOR {
  UINT code;
  HWND hwnd;
  HELEMENT element;
  LPCSTR behavior_name;
  ElementEventProc* proc;  /* out: the procedure to attach, or null */
  void* tag;               /* out: its tag */
} SCN_ATTACH_BEHAVIOR;

/* SC_ENGINE_DESTROYED: the window is gone; the handle is invalid from now on. */
typedef SCITER_CALLBACK_NOTIFICATION SCN_ENGINE_DESTROYED;

/* SC_POSTED_NOTIFICATION: reserved for posted host notifications. */
typedef struct SCN_POSTED_NOTIFICATION {
  UINT code;
  HWND hwnd;
  UINT_PTR wparam;
  UINT_PTR lparam;
  UINT_PTR lreturn;
} SCN_POSTED_NOTIFICATION;

/* SC_GRAPHICS_CRITICAL_FAILURE: the window cannot draw any more. */
typedef SCITER_CALLBACK_NOTIFICATION SCN_GRAPHICS_CRITICAL_FAILURE;

enum SciterResourceType {
  RT_DATA_HTML = 0,
  RT_DATA_IMAGE = 1,
  RT_DATA_STYLE = 2,
  RT_DATA_CURSOR = 3,
  RT_DATA_SCRIPT = 4,
  RT_DATA_RAW = 5,
  RT_DATA_FONT = 6,
  RT_DATA_SOUND = 7
};

/* Answers LOAD_OK or LOAD_DISCARD for SC_LOAD_DATA; 0 for the others. */
typedef UINT SciterHostCallback(SCITER_CALLBACK_NOTIFICATION* pns, void* param);

/* Event groups: the subscription mask of SciterWindowAttachEventHandler and
 * the evtg an element procedure receives. HANDLE_INITIALIZATION is always
 * delivered. */
enum EVENT_GROUPS {
  HANDLE_INITIALIZATION = 0x0000, /* prms: INITIALIZATION_PARAMS */
  HANDLE_KEY = 0x0002,            /* prms: KEY_PARAMS */
  HANDLE_ALL = 0xFFFF
};

enum INITIALIZATION_EVENTS {
  BEHAVIOR_DETACH = 0, /* the handler is taken off; the engine holds it no longer */
  BEHAVIOR_ATTACH = 1  /* the handler is put on */
};

typedef struct INITIALIZATION_PARAMS {
  UINT cmd;
} INITIALIZATION_PARAMS;

enum KEY_EVENTS {
  KEY_DOWN = 0,
  KEY_UP = 1,
  KEY_CHAR = 2
};

typedef struct KEY_PARAMS {
  UINT cmd;
  HELEMENT target;   /* the focused element, or null */
  UINT key_code;     /* virtual key (KEY_DOWN, KEY_UP) or UTF-16 unit (KEY_CHAR) */
  UINT alt_state;    /* 1 control, 2 shift, 4 alt */
} KEY_PARAMS;

/* Diagnostics of the engine. Subsystems and severities as below; text is not
 * NUL-terminated (text_length units). Called on whatever thread produced the
 * diagnostic, until SCITER_APP_SHUTDOWN has returned. */
enum OUTPUT_SUBSYTEMS {
  OT_DOM = 0,
  OT_CSSS = 1,  /* the CSS parser */
  OT_CSS = 2,   /* style resolution */
  OT_TIS = 3    /* script */
};

enum OUTPUT_SEVERITY {
  OS_INFO = 0,
  OS_WARNING = 1,
  OS_ERROR = 2
};

typedef void DEBUG_OUTPUT_PROC(void* param, UINT subsystem, UINT severity, LPCWSTR text,
                               UINT text_length);

/* ------------------------------------------------------------------------ */
/* The table                                                                 */
/* ------------------------------------------------------------------------ */

typedef struct ISciterAPI {
  UINT size;     /* sizeof(ISciterAPI) of the engine */
  UINT version;  /* SCITER_API_VERSION of the engine */

  /* Engine --------------------------------------------------------------- */

  /* hwnd null: a process-wide option (SCITER_RT_OPTIONS). Answers FALSE for an
   * option or value the engine does not know. */
  BOOL (*SciterSetOption)(HWND hwnd, UINT option, UINT_PTR value);

  /* SCITER_APP_CMD; the result is stated with each command. */
  INT_PTR (*SciterExec)(UINT command, UINT_PTR p1, UINT_PTR p2);

  /* Windows (window thread) ------------------------------------------------ */

  /* Creates a hidden top-level window (SCITER_CREATE_WINDOW_FLAGS). frame null:
   * the engine picks position and size. The delegate, when given, receives
   * every message first, from WM_NCCREATE on (before this returns). Answers
   * the handle or null. */
  HWND (*SciterCreateWindow)(UINT flags, const RECT* frame, SciterWindowDelegate* delegate,
                             void* delegate_param, HWND parent);

  /* Sets the host callback of the window (one per window; a second call
   * replaces the first). */
  void (*SciterSetCallback)(HWND hwnd, SciterHostCallback* callback, void* param);

  /* Attaches an element procedure to the window's root: it receives
   * BEHAVIOR_ATTACH at once, the subscribed groups while the window lives and
   * BEHAVIOR_DETACH when the window is destroyed. */
  BOOL (*SciterWindowAttachEventHandler)(HWND hwnd, ElementEventProc* proc, void* tag,
                                         UINT subscription);

  /* Loads a page: url is asked from the host first (SC_LOAD_DATA). Answers
   * FALSE when the page could not be had or parsed; the window stays empty. */
  BOOL (*SciterLoadFile)(HWND hwnd, LPCWSTR url);

  /* Gives the data of uri during SC_LOAD_DATA; the engine copies the bytes. */
  BOOL (*SciterDataReady)(HWND hwnd, LPCWSTR uri, const BYTE* data, UINT data_size);

  /* Pixels per inch of the window's screen (hwnd null: the primary screen). */
  void (*SciterGetPPI)(HWND hwnd, UINT* px, UINT* py);

  /* SCITER_WINDOW_CMD. */
  BOOL (*SciterWindowExec)(HWND hwnd, UINT command, UINT_PTR p1, UINT_PTR p2);

  /* hwnd null: diagnostics of all windows go to proc(param, ...); proc null
   * unregisters. The caller keeps param alive until it unregisters or until
   * SCITER_APP_SHUTDOWN has returned. */
  void (*SciterSetupDebugOutput)(HWND hwnd, void* param, DEBUG_OUTPUT_PROC* proc);

  /* Archives (window thread) ---------------------------------------------- */

  /* Opens an archive block made by the packer (it begins with "SAr" and a zero
   * byte). The block is not copied: it must stay valid until the archive is
   * closed. Answers null for a block that is not an archive. */
  HSARCHIVE (*SciterOpenArchive)(const BYTE* data, UINT data_size);

  /* path: relative to the archive root, "/"-separated, no leading "/". On
   * success *data and *data_size describe the item's bytes, valid until the
   * archive is closed; otherwise FALSE and *data_size is 0. */
  BOOL (*SciterGetArchiveItem)(HSARCHIVE archive, LPCWSTR path, const BYTE** data,
                               UINT* data_size);

  BOOL (*SciterCloseArchive)(HSARCHIVE archive);

  /* Script globals from native objects (window thread) -------------------- */

  /* Publishes the object under its passport's name in every page loaded
   * afterwards; the engine adds a reference for as long as it is published. */
  BOOL (*SciterSetGlobalAsset)(som_asset_t* object);

  /* Withdraws the global and releases the engine's reference, which may be
   * the last one (the object is then deleted before this returns). */
  BOOL (*SciterReleaseGlobalAsset)(som_asset_t* object);

  /* The atom of an ASCII name; the same name always gives the same atom.
   * Any thread. */
  som_atom_t (*SciterAtomValue)(const char* name);

  /* Values (any thread). Several threads may read one value at once (type,
   * data, copy from it, invoke it); a value is changed by one thread at a
   * time. Copies share reference-counted content, so copying and clearing
   * function and object values is safe on any thread. */

  UINT (*ValueInit)(VALUE* pval);   /* makes it undefined; no release of a previous content */
  UINT (*ValueClear)(VALUE* pval);  /* releases the content, leaves undefined */
  UINT (*ValueCopy)(VALUE* dst, const VALUE* src); /* dst is cleared first; containers are
                                                      shared, not deep-copied */
  /* Type and units of the value. */
  UINT (*ValueType)(const VALUE* pval, UINT* type, UINT* units);

  /* Borrowed pointer to the string's UTF-16 units (NUL-terminated) and their
   * count, valid until the value changes; HV_INCOMPATIBLE_TYPE for a non-string. */
  UINT (*ValueStringData)(const VALUE* pval, LPCWSTR* chars, UINT* num_chars);
  /* Makes a string of the units (copied), with a VALUE_UNIT_STRING unit. */
  UINT (*ValueStringDataSet)(VALUE* pval, LPCWSTR chars, UINT num_chars, UINT units);

  /* T_INT and T_BOOL (0 or 1); HV_INCOMPATIBLE_TYPE for every other type. */
  UINT (*ValueIntData)(const VALUE* pval, INT* pData);
  /* type T_INT or T_BOOL (any non-zero data is true); T_ARRAY or T_MAP with
   * data 0 makes an empty array or map; T_UNDEFINED or T_NULL those values. */
  UINT (*ValueIntDataSet)(VALUE* pval, INT data, UINT type, UINT units);

  /* T_FLOAT, and T_INT read as a double; HV_INCOMPATIBLE_TYPE otherwise. */
  UINT (*ValueFloatData)(const VALUE* pval, double* pData);
  /* type T_FLOAT. */
  UINT (*ValueFloatDataSet)(VALUE* pval, double data, UINT type, UINT units);

  /* Arrays: the number of elements (maps and objects: the number of keys). */
  UINT (*ValueElementsCount)(const VALUE* pval, INT* pn);
  /* The n-th element, copied into pretval; for a map the n-th value. */
  UINT (*ValueNthElementValue)(const VALUE* pval, INT n, VALUE* pretval);
  /* Sets element n (copied) of an array; an undefined value becomes an
   * array first; n beyond the end pads with undefined. */
  UINT (*ValueNthElementValueSet)(VALUE* pval, INT n, const VALUE* pval_to_set);

  /* Calls penum for each element of an array, map or object in order. */
  UINT (*ValueEnumElements)(const VALUE* pval, KeyValueCallback* penum, void* param);

  /* Maps: sets key to value (both copied); an undefined value becomes a map
   * first. Keys compare by type and content. */
  UINT (*ValueSetValueToKey)(VALUE* pval, const VALUE* pkey, const VALUE* pval_to_set);
  /* The value of key copied into pretval, or undefined when absent. Objects
   * are read by their string keys. */
  UINT (*ValueGetValueOfKey)(const VALUE* pval, const VALUE* pkey, VALUE* pretval);

  /* Converts the value in place to a string (VALUE_STRING_CVT_TYPE). A string
   * stays as it is, an error string keeps its text with the plain unit. */
  UINT (*ValueToString)(VALUE* pval, UINT how);

  /* Calls a T_FUNCTION value (or the method "call" of a T_OBJECT) with this =
   * *pthis (null: undefined) and argc arguments.
   * On the window thread: runs now; the function's result goes to pretval
   * (when not null), a script exception becomes an error string there; HV_OK.
   * On any other thread: copies the function, this and the arguments, posts
   * the call to the window thread and returns HV_POSTED at once, leaving
   * pretval undefined; the call runs in order with the other posted calls,
   * and is dropped when the engine shuts down first. No thread ever waits for
   * script. url names the caller in diagnostics; may be null. */
  UINT (*ValueInvoke)(const VALUE* pval, VALUE* pthis, UINT argc, const VALUE* argv,
                      VALUE* pretval, LPCWSTR url);
} ISciterAPI;

/* The export's type. Answers the table, or null when the engine cannot run. */
typedef ISciterAPI* SciterAPI_ptr(void);

#ifdef __cplusplus
}  /* extern "C" */

/* The table the program uses. Defined by the program (it loads the library
 * and keeps the table); the C++ classes of this SDK call it for every
 * operation. */
ISciterAPI* SAPI();
#endif

#endif /* QUORRA_SCITER_API_H */
