// The device's Ed25519 key pair in IndexedDB: the private key as a
// non-extractable CryptoKey (the browser keeps its bytes), the public key as
// hex. Without IndexedDB the pair lives only as long as the page.
import { openDB, type IDBPDatabase } from 'idb'

export interface DeviceKey {
  privateKey: CryptoKey
  publicKeyHex: string
}

const DB_NAME = 'talven-device'
const STORE = 'keys'
const KEY = 'device'

let dbPromise: Promise<IDBPDatabase> | null = null

function db(): Promise<IDBPDatabase> | null {
  if (typeof indexedDB === 'undefined') return null
  if (!dbPromise) {
    dbPromise = openDB(DB_NAME, 1, {
      upgrade(d) {
        d.createObjectStore(STORE)
      },
    })
    dbPromise.catch(() => {
      dbPromise = null
    })
  }
  return dbPromise
}

export async function loadDeviceKey(): Promise<DeviceKey | null> {
  const p = db()
  if (!p) return null
  try {
    const v = (await (await p).get(STORE, KEY)) as DeviceKey | undefined
    if (v && v.privateKey && typeof v.publicKeyHex === 'string') return v
  } catch {
    // unreadable store: treated as empty
  }
  return null
}

/** Stores the pair; false where the browser has no IndexedDB. */
export async function saveDeviceKey(key: DeviceKey): Promise<boolean> {
  const p = db()
  if (!p) return false
  await (await p).put(STORE, key, KEY)
  return true
}
