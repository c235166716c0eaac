import type { GlobalThemeOverrides } from 'naive-ui'

// System CJK fonts only: the console loads nothing from outside.
export const FONT_FAMILY =
  '"WenQuanYi Micro Hei", "Noto Sans CJK SC", "Source Han Sans SC", "PingFang SC", "Microsoft YaHei", sans-serif'

export const themeOverrides: GlobalThemeOverrides = {
  common: {
    fontFamily: FONT_FAMILY,
    primaryColor: '#0ecf87',
    primaryColorHover: '#2ee6a6',
    primaryColorPressed: '#0aab6e',
    primaryColorSuppl: '#2ee6a6',
    successColor: '#1ee39c',
    successColorHover: '#2ee6a6',
    successColorPressed: '#0aab6e',
    infoColor: '#5cc8ff',
    borderRadius: '10px',
    bodyColor: '#08090a',
    cardColor: '#0c0d0f',
    modalColor: '#101215',
    popoverColor: '#121417',
  },
  Layout: {
    color: '#08090a',
    siderColor: '#0c0d0f',
    headerColor: '#0c0d0f',
  },
  Menu: {
    itemTextColorActive: '#2ee6a6',
    itemIconColorActive: '#2ee6a6',
    itemTextColorActiveHover: '#2ee6a6',
    itemIconColorActiveHover: '#2ee6a6',
    itemIconColorCollapsed: '#c8ccd1',
    itemIconColorActiveCollapsed: '#2ee6a6',
  },
}
