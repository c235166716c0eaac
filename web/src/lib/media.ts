// Window-width breakpoints of the console and a reactive view of a media query.
import { onBeforeUnmount, ref, type Ref } from 'vue'

/** Below this width the side menu is a drawer opened from the header. */
export const MENU_DRAWER_QUERY = '(max-width: 767px)'
/** Below this width the chat's conversation list folds into a drawer. */
export const CHAT_LIST_DRAWER_QUERY = '(max-width: 1023px)'

/** Whether the query matches, kept up to date while the calling component lives. */
export function useMedia(query: string): Ref<boolean> {
  const mq = window.matchMedia(query)
  const matches = ref(mq.matches)
  const update = () => {
    matches.value = mq.matches
  }
  mq.addEventListener('change', update)
  onBeforeUnmount(() => mq.removeEventListener('change', update))
  return matches
}
