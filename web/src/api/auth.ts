// Device login: a challenge signed with the device's Ed25519 key gives a
// session token. One handshake runs at a time; every caller waits for it.
import { ApiError, NETWORK_ERROR_MESSAGE } from './errors'
import { loadDeviceKey, saveDeviceKey, type DeviceKey } from './keystore'
import { noteAnswer, noteReach, refusedAnswer } from './reach'

export const TOKEN_KEY = 'auth_token'
export const DEVICE_ID_KEY = 'talven_device_id'
export const LEGACY_KEYPAIR_KEY = 'talven_device_keypair'
export const HANDSHAKE_TIMEOUT_MS = 8000

let heldKey: DeviceKey | null = null
let running: Promise<string> | null = null

const toHex = (bytes: ArrayBuffer | Uint8Array) =>
  Array.from(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), (b) => b.toString(16).padStart(2, '0')).join('')

function storageGet(key: string): string | null {
  try {
    return localStorage.getItem(key)
  } catch {
    return null
  }
}

function storageSet(key: string, value: string) {
  try {
    localStorage.setItem(key, value)
  } catch {
    // storage full or blocked: the value lives for this call only
  }
}

function storageRemove(key: string) {
  try {
    localStorage.removeItem(key)
  } catch {
    // nothing to do
  }
}

export function storedToken(): string | null {
  return storageGet(TOKEN_KEY)
}

function deviceId(): string {
  let id = storageGet(DEVICE_ID_KEY)
  if (id) return id
  if (typeof crypto.randomUUID === 'function') {
    id = crypto.randomUUID()
  } else {
    id = toHex(crypto.getRandomValues(new Uint8Array(16)))
  }
  storageSet(DEVICE_ID_KEY, id)
  return id
}

function fromBase64(s: string): Uint8Array {
  const bin = atob(s)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

// A pair stored as text by earlier versions moves into the key store; the
// text goes only once the store holds the key. An entry that does not parse
// or import is dropped.
async function migrateLegacyKey(): Promise<DeviceKey | null> {
  const raw = storageGet(LEGACY_KEYPAIR_KEY)
  if (raw === null) return null
  let key: DeviceKey
  try {
    const parsed = JSON.parse(raw) as { publicKeyHex?: unknown; privateKeyB64?: unknown }
    if (typeof parsed.publicKeyHex !== 'string' || typeof parsed.privateKeyB64 !== 'string') {
      throw new Error('malformed legacy key pair')
    }
    const privateKey = await crypto.subtle.importKey(
      'pkcs8',
      fromBase64(parsed.privateKeyB64) as BufferSource,
      { name: 'Ed25519' },
      false,
      ['sign'],
    )
    key = { privateKey, publicKeyHex: parsed.publicKeyHex.toLowerCase() }
  } catch {
    storageRemove(LEGACY_KEYPAIR_KEY)
    return null
  }
  // Without a key store (or when it fails) the text entry stays: it is the
  // only lasting copy of the device's identity.
  if (await saveDeviceKey(key).catch(() => false)) storageRemove(LEGACY_KEYPAIR_KEY)
  return key
}

async function generateKey(): Promise<DeviceKey> {
  let pair: CryptoKeyPair
  try {
    pair = (await crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify'])) as CryptoKeyPair
  } catch {
    throw new Error('Ed25519 密钥生成失败（浏览器过旧？需要 Chrome/Edge 137+）')
  }
  const raw = await crypto.subtle.exportKey('raw', pair.publicKey)
  const key = { privateKey: pair.privateKey, publicKeyHex: toHex(raw) }
  await saveDeviceKey(key).catch(() => undefined)
  return key
}

async function deviceKey(): Promise<DeviceKey> {
  if (heldKey) return heldKey
  heldKey = (await loadDeviceKey()) ?? (await migrateLegacyKey()) ?? (await generateKey())
  return heldKey
}

/**
 * A step of the login, failing as a call of the API client does: no answer
 * is its network error (and tells the status chip at once), an error answer
 * carries the daemon's own words, else says which step failed (`what`), in
 * a plain Error.
 */
async function postJSON(path: string, body: unknown, what: string): Promise<Response> {
  let res: Response
  try {
    res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    })
  } catch {
    noteReach(false)
    throw new ApiError(NETWORK_ERROR_MESSAGE, 'network_error', 0)
  }
  noteAnswer(res)
  if (!res.ok) {
    // The words only: a page whose own call led to the login must not read
    // the login's status as its call's.
    const data = await res.text().catch(() => '')
    const refused = refusedAnswer({ status: res.status, data, headers: res.headers }, what)
    throw new Error(refused.message)
  }
  return res
}

async function runHandshake(): Promise<string> {
  if (typeof crypto === 'undefined' || !crypto.subtle || !globalThis.isSecureContext) {
    throw new Error('当前环境不支持 WebCrypto，无法完成挑战-响应认证')
  }
  const key = await deviceKey()
  const device_id = deviceId()
  const ch = await postJSON('/api/v1/auth/challenge', { device_id }, '获取认证挑战失败')
  const { nonce, timestamp } = (await ch.json()) as { nonce: string; timestamp: string }
  const message = new TextEncoder().encode(String(nonce) + String(timestamp))
  const signature = toHex(await crypto.subtle.sign({ name: 'Ed25519' }, key.privateKey, message))
  const vr = await postJSON('/api/v1/auth/verify', { nonce, signature, device_id, public_key: key.publicKeyHex }, '挑战响应验证失败')
  const body = (await vr.json()) as { token?: unknown }
  if (typeof body.token !== 'string' || !body.token) throw new Error('服务器未返回会话 token')
  storageSet(TOKEN_KEY, body.token)
  return body.token
}

/** The running handshake, or a new one. */
export function handshake(): Promise<string> {
  if (!running) {
    running = runHandshake().finally(() => {
      running = null
    })
  }
  return running
}

/**
 * A new login after a refused token. A token that another call has already
 * renewed is used as it is, so a burst of 401s costs one login.
 */
export function forceHandshake(refused?: string | null): Promise<string> {
  if (running) return running
  const current = storedToken()
  if (current && refused && current !== refused) return Promise.resolve(current)
  storageRemove(TOKEN_KEY)
  return handshake()
}

/** The stored token, else a handshake's. */
export function getToken(): Promise<string> {
  const t = storedToken()
  return t ? Promise.resolve(t) : handshake()
}

export function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}超时（${ms / 1000} 秒）`)), ms)
    p.then(
      (v) => {
        clearTimeout(timer)
        resolve(v)
      },
      (e) => {
        clearTimeout(timer)
        reject(e)
      },
    )
  })
}
